// Options of every game connection. Messages are a few bytes each and go
// without Nagle's delay.
//
// A peer whose machine loses power or whose cable is pulled sends nothing,
// not even a close; a Wi-Fi that roams or a router that restarts looks the
// same for a while, and then the packets flow again. The connection must
// ride out the second (up to 20 s) and give up on the first soon after (by
// 35 s after the link went). Two timers of the system's TCP do most of it,
// and a watchdog of the connection's own (TConnection) bounds what they
// leave open:
//
// - The user time-out (U = 30 s) bounds how long the connection goes on
//   without hearing from the peer. With data unacknowledged it counts from
//   the send: the data is sent again after 0.2, 0.6, 1.4, 3.0, 6.2, 12.6 and
//   25.4 s (the shortest retransmission time-out, 200 ms, doubled each
//   time), so a move sent into a 20 s outage goes through on the try at
//   25.4 s at the latest, before U.
// - Keep-alive probes a quiet connection: the first probe after I = 5 s of
//   silence, then one every V = 1 s. The first probe at or past U since the
//   peer's last word gives up instead of probing: between U and U + V =
//   31 s after the last word. In an idle game the probes of both sides are
//   answered every I seconds, so when the link goes the last word is at most
//   I old: the connection ends within 31 s of the link going. After a 20 s
//   outage the link is back at most 25 s after the last word, and the
//   probes that fall between then and U are answered, so nothing ends.
// - The system keeps U on data only as long as nothing tells it the peer is
//   unreachable. Where the peer's address goes unanswered on the link, each
//   try sent again comes back as "no route", and the system then takes one
//   doubling of its wait back and sets the next try by that, without
//   regard to U: seen giving up 33 and 40 s after the send. The watchdog
//   gives up SilenceLimitMs = U + 1.5 s after the later of the peer's last
//   word and the oldest send still unacknowledged, which lets the system's
//   own time-out (and its error) come first wherever it keeps U.
//
// So a peer gone for good is noticed within 31 s of the link going with
// nothing in flight, and within 31.5 s of the later of the link's going and
// the first send into the outage otherwise: within 35 s for whatever was
// sent up to 3.5 s into it. A 20 s outage still ends nothing: the last try
// of what was sent into it goes 25.4 s after the send, and is answered well
// before U and the watchdog even with the timers' own lateness (1.3 s,
// measured under load).
//
// V spaces only probes that go unanswered: an idle game whose link is up
// exchanges one probe each way every I seconds. With the user time-out set,
// the system counts no probes: it gives up by U alone. KeepAliveProbes is
// set so that I + probes x V = U, for a system that counts them.
#pragma once

#include <QtGlobal>

#include <optional>

class QAbstractSocket;

constexpr int KeepAliveIdleSeconds = 5;     // quiet this long, then probe
constexpr int KeepAliveIntervalSeconds = 1; // then this often
constexpr int KeepAliveProbes = 25;         // unanswered probes before the connection fails
constexpr int UnacknowledgedLimitMs = 30000;
// The connection's own watchdog (TConnection) gives up this long after the
// later of the peer's last word and the oldest send still unacknowledged.
constexpr int SilenceLimitMs = UnacknowledgedLimitMs + 1500;

void WatchConnection(QAbstractSocket &socket);

// How long ago the peer's last word came, by the system's count: any
// segment that acknowledges, so a keep-alive probe's answer too. Empty where
// the system does not say.
std::optional<qint64> PeerSilenceMs(const QAbstractSocket &socket);

// Bytes written and not yet acknowledged by the peer, Qt's and the system's.
bool SendOutstanding(const QAbstractSocket &socket);
