// The file descriptors of this process: a host holds one for every
// connection it refuses, and must stop accepting before it runs out.
#pragma once

// How many descriptors the process holds right now.
int OpenDescriptors();

// How many it may hold (its soft limit).
int DescriptorLimit();
