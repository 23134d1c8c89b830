// Options of every game connection. Messages are a few bytes each and go
// without Nagle's delay.
//
// A peer whose machine loses power or whose cable is pulled sends nothing,
// not even a close; a Wi-Fi that roams or a router that restarts looks the
// same for a while, and then the packets flow again. The connection must
// ride out the second (up to 20 s) and give up on the first soon after (by
// 35 s after the link went). Two timers of the system's TCP do it:
//
// - The user time-out (U = 30 s) bounds how long the connection goes on
//   without hearing from the peer. With data unacknowledged it counts from
//   the send: the data is sent again after 0.2, 0.6, 1.4, 3.0, 6.2, 12.6 and
//   25.4 s (the shortest retransmission time-out, 200 ms, doubled each
//   time), so a move sent into a 20 s outage goes through on the try at
//   25.4 s, before U (and would for a time-out up to U / 127 = 0.23 s).
// - Keep-alive probes a quiet connection: the first probe after I = 5 s of
//   silence, then one every V = 1 s. The first probe at or past U since the
//   peer's last word gives up instead of probing: between U and U + V =
//   31 s after the last word (the probes keep their own step, which need
//   not start on the last word). In an idle game the probes of both sides
//   are answered every I seconds, so when the link goes the last word is at
//   most I old: the connection ends within 31 s of the link going, inside
//   35 s. After a 20 s outage the link is back at most 25 s after the last
//   word, and the probes that fall between then and U (four at least, V
//   apart) are answered, so nothing ends.
//
// V spaces only probes that go unanswered: an idle game whose link is up
// exchanges one probe each way every I seconds. With the user time-out set,
// the system counts no probes: it gives up by U alone. KeepAliveProbes is
// set so that I + probes x V = U, for a system that counts them.
#pragma once

class QAbstractSocket;

constexpr int KeepAliveIdleSeconds = 5;     // quiet this long, then probe
constexpr int KeepAliveIntervalSeconds = 1; // then this often
constexpr int KeepAliveProbes = 25;         // unanswered probes before the connection fails
constexpr int UnacknowledgedLimitMs = 30000;

void WatchConnection(QAbstractSocket &socket);
