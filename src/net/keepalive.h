// Options of every game connection. Messages are a few bytes each and go
// without Nagle's delay.
//
// A peer whose machine loses power or whose cable is pulled sends nothing,
// not even a close. TCP keep-alive probes an idle connection, and a user
// time-out bounds how long sent data may stay unacknowledged, so that such a
// connection fails within half a minute instead of hanging on for hours.
#pragma once

class QAbstractSocket;

constexpr int KeepAliveIdleSeconds = 10;  // quiet this long, then probe
constexpr int KeepAliveIntervalSeconds = 5;
constexpr int KeepAliveProbes = 3;        // unanswered probes before the connection fails
constexpr int UnacknowledgedLimitMs = 25000;

void WatchConnection(QAbstractSocket &socket);
