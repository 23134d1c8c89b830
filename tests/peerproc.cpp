// A peer in a process of its own, for tests that flood a host or kill a
// peer outright. Plain sockets, no Qt, bounded in count and time.
//
//   peerproc flood PORT N [MS] open N connections at once, read what each is sent
//                              first within MS (10000); print "got <greetings>
//                              <busy> <silent> <failed>", then hold them open
//                              until stdin closes
//   peerproc cycle PORT N      connect, read the greeting, close; N times; print "done N"
//   peerproc guest ADDR PORT NAME   join, greet, print "joined", hold until killed
//   peerproc host PORT NAME    accept one guest, greet it, print "greeted", hold
//   peerproc wins PORT MIB     join as a guest, print "joined", then send MIB MiB of
//                              won games ("201202203" again and again) as fast as
//                              the host takes them, until all is sent, the
//                              connection fails or stdin closes; print "sent N"
//   peerproc spam SIDE PORT HEX APART  as a guest (SIDE guest: join, greet, print
//                              "joined") or a host (SIDE host: print "listening",
//                              accept one, greet, read its greeting, print "greeted"),
//                              then send the bytes HEX (in hexadecimal) again and
//                              again as fast as the window takes them, each in a
//                              send of its own when APART is 1, until stdin says
//                              "stop" (print "sent N") or closes. What the window
//                              sends is read all along and printed as "heard HEX";
//                              its close, as "closed"
//   peerproc deaf SIDE PORT      join or host as spam does, then never read again:
//                              print "closed" or "failed ERRNO" when the
//                              connection ends, and hold until stdin closes
//
// It only ever talks to the address it is given (tests give it 127.0.0.1 or
// an address inside a network namespace the test made itself).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A listening socket on the address (host order) and port; -1 when there is none.
int listenOn(in_addr_t address, int port)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return -1;
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(uint16_t(port));
    self.sin_addr.s_addr = htonl(address);
    if (bind(listener, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 || listen(listener, 4) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

int connectTo(const char *address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &peer.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first bytes a connection is sent, waiting at most timeoutMs.
std::string firstBytes(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return {};
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

void holdUntilStdinCloses()
{
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

void sendAll(int fd, const std::string &bytes)
{
    (void)!write(fd, bytes.data(), bytes.size());
}

std::string fromHex(const char *hex)
{
    std::string bytes;
    for (const char *at = hex; at[0] && at[1]; at += 2)
        bytes += char(std::stoi(std::string(at, 2), nullptr, 16));
    return bytes;
}

std::string toHex(const char *bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i)
        hex += {digits[(unsigned char)bytes[i] >> 4], digits[(unsigned char)bytes[i] & 15]};
    return hex;
}

// A game connection with the window, from either side, greeted both ways;
// -1 when there is none.
int openGame(const std::string &side, int port)
{
    if (side == "guest") {
        const int fd = connectTo("127.0.0.1", port);
        if (fd < 0)
            return -1;
        firstBytes(fd, 5000);
        sendAll(fd, "00flood");
        std::printf("joined\n");
        return fd;
    }
    const int listener = listenOn(INADDR_LOOPBACK, port);
    if (listener < 0)
        return -1;
    std::printf("listening\n");
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd < 0)
        return -1;
    sendAll(fd, "00flood");
    firstBytes(fd, 5000);
    std::printf("greeted\n");
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string mode = argv[1];
    setvbuf(stdout, nullptr, _IONBF, 0);

    if (mode == "flood") {
        const int port = std::atoi(argv[2]);
        const int count = std::atoi(argv[3]);
        const int waitMs = argc > 4 ? std::atoi(argv[4]) : 10000;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        // Connect without blocking, so that a host that stops accepting
        // cannot stall the flood itself, but a few hundred at a time, so
        // that the flood does not just overrun the host's backlog.
        std::vector<pollfd> fds;
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            if (i % 200 == 199)
                usleep(100000);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)) {
                ++failed;
                if (fd >= 0)
                    close(fd);
                continue;
            }
            fds.push_back({fd, POLLIN, 0});
        }
        std::vector<std::string> first(fds.size());
        size_t answered = 0;
        for (int waited = 0; answered < fds.size() && waited < waitMs; waited += 20) {
            poll(fds.data(), fds.size(), 20);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN) || !first[i].empty())
                    continue;
                char buffer[256];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                first[i] = n > 0 ? std::string(buffer, size_t(n)) : std::string("-");
                fds[i].events = 0; // answered: no more polling on it
                ++answered;
            }
        }
        int greetings = 0, busy = 0, silent = 0;
        for (const std::string &got : first) {
            if (got == "99")
                ++busy;
            else if (got.rfind("00", 0) == 0)
                ++greetings;
            else if (got.empty())
                ++silent;
            else
                ++failed;
        }
        std::printf("got %d %d %d %d\n", greetings, busy, silent, failed);
        holdUntilStdinCloses();
        return 0;
    }
    if (mode == "cycle") {
        const int port = std::atoi(argv[2]);
        const int count = std::atoi(argv[3]);
        int done = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo("127.0.0.1", port);
            if (fd < 0)
                continue;
            if (!firstBytes(fd, 5000).empty())
                ++done;
            close(fd);
        }
        std::printf("done %d\n", done);
        return 0;
    }
    if (mode == "guest" && argc >= 5) {
        const int fd = connectTo(argv[2], std::atoi(argv[3]));
        if (fd < 0)
            return 1;
        firstBytes(fd, 5000);
        sendAll(fd, std::string("00") + argv[4]);
        std::printf("joined\n");
        holdUntilStdinCloses();
        for (;;)
            pause(); // stays until killed, even without stdin
    }
    if (mode == "wins") {
        const int fd = connectTo("127.0.0.1", std::atoi(argv[2]));
        if (fd < 0)
            return 1;
        firstBytes(fd, 5000);
        sendAll(fd, "00flood");
        std::printf("joined\n");
        const long long total = std::atoll(argv[3]) << 20;
        std::string games;
        for (int i = 0; i < 7282; ++i) // 64 KiB of whole games
            games += "201202203";
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        long long sent = 0;
        size_t at = 0;
        while (sent < total) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {0, POLLIN, 0}};
            if (poll(p, 2, 1000) < 0 || (p[1].revents & (POLLIN | POLLHUP)))
                break;
            if (!(p[0].revents & POLLOUT))
                continue;
            const size_t want = size_t(std::min<long long>(total - sent, (long long)(games.size() - at)));
            const ssize_t n = send(fd, games.data() + at, want, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                break;
            }
            sent += n;
            at = (at + size_t(n)) % games.size();
        }
        std::printf("sent %lld\n", sent);
        holdUntilStdinCloses();
        return 0;
    }
    if (mode == "spam" && argc >= 6) {
        const int fd = openGame(argv[2], std::atoi(argv[3]));
        if (fd < 0)
            return 1;
        const std::string unit = fromHex(argv[4]);
        const bool apart = std::atoi(argv[5]) == 1;
        std::string flood = unit;
        while (!apart && flood.size() < 65536)
            flood += unit;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        bool sending = true, open = true;
        long long sent = 0;
        size_t at = 0;
        std::string command;
        while (open) {
            pollfd p[2] = {{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0}, {0, POLLIN, 0}};
            if (poll(p, 2, 1000) < 0)
                break;
            if (p[1].revents & (POLLIN | POLLHUP)) {
                char c;
                if (read(0, &c, 1) <= 0)
                    break;
                if (c != '\n') {
                    command += c;
                } else if (std::exchange(command, {}) == "stop" && sending) {
                    sending = false;
                    std::printf("sent %lld\n", sent);
                }
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::printf("heard %s\n", toHex(buffer, size_t(n)).c_str());
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    std::printf("closed\n");
                    open = false;
                }
            }
            if (open && sending && (p[0].revents & POLLOUT)) {
                const size_t want = apart ? unit.size() - at : flood.size() - at;
                const ssize_t n = send(fd, (apart ? unit : flood).data() + at, want, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += n;
                    at = (at + size_t(n)) % (apart ? unit : flood).size();
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    sending = false;
                }
            }
        }
        holdUntilStdinCloses();
        return 0;
    }
    if (mode == "deaf") {
        const int fd = openGame(argv[2], std::atoi(argv[3]));
        if (fd < 0)
            return 1;
        // Nothing is read from here on: the window's bytes fill this side's
        // receive buffer, and then the system's window to the peer closes.
        pollfd p{fd, POLLRDHUP, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error)
            std::printf("failed %d\n", error);
        else
            std::printf("closed\n");
        holdUntilStdinCloses();
        return 0;
    }
    if (mode == "host") {
        const int port = std::atoi(argv[2]);
        const int listener = listenOn(INADDR_ANY, port);
        if (listener < 0)
            return 1;
        std::printf("listening\n");
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return 1;
        sendAll(fd, std::string("00") + argv[3]);
        firstBytes(fd, 5000); // the guest's greeting
        std::printf("greeted\n");
        holdUntilStdinCloses();
        for (;;)
            pause();
    }
    return 2;
}
