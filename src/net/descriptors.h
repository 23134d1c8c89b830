// The file descriptors of this process: a host holds one for every
// connection it refuses, and must stop accepting before it runs out.
#pragma once

// How many descriptors the process holds right now.
int OpenDescriptors();

// How many it may hold (its soft limit).
int DescriptorLimit();

// Raises the soft limit to the hard one: a host holds every connection it
// refuses, and a desktop session's soft limit (1024 under systemd) is far
// below what the system allows. Returns the limit it ends with.
int RaiseDescriptorLimit();
