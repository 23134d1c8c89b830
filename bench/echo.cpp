// The floor for the turnaround figures: a minimal TCP server on 127.0.0.1.
// It greets each connection with "00echo" as soon as it accepts it, then
// sends back every read as it arrived. One connection at a time, blocking
// calls only, no framing: the least a server can do between a read and a
// reply. It prints the port it was given and runs until it is killed.
//
// With an argument N it first allocates and writes N MiB that it never
// touches again, and is otherwise the same: the same echo with the resident
// memory of a Qt program. On some machines (virtual ones among them) a
// process that has slept for a few hundred milliseconds takes longer to run
// again the more memory it holds, though its path after waking touches no
// more of it; this shows what that costs by itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Visible outside, so that the compiler keeps the writes.
char *held = nullptr;

int main(int argc, char *argv[])
{
    if (argc > 1) {
        const std::size_t bytes = std::size_t(std::strtoul(argv[1], nullptr, 10)) << 20;
        held = static_cast<char *>(std::malloc(bytes));
        if (bytes && !held) {
            std::perror("echo: malloc");
            return 1;
        }
        std::memset(held, 1, bytes); // resident from now on
    }
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0; // any free port; printed below
    if (server < 0 || bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(server, 8) != 0) {
        std::perror("echo: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    static const char greeting[] = "00echo";
    for (;;) {
        const int peer = accept(server, nullptr, nullptr);
        if (peer < 0)
            continue;
        if (send(peer, greeting, sizeof greeting - 1, MSG_NOSIGNAL) > 0) {
            char buffer[4096];
            ssize_t got;
            while ((got = recv(peer, buffer, sizeof buffer, 0)) > 0)
                if (send(peer, buffer, size_t(got), MSG_NOSIGNAL) != got)
                    break;
        }
        close(peer);
    }
}
