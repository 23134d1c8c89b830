// How long a waiting game takes to reach the guest's list: from the host's
// press of "Сетевая игра" until the entry is in the guest's list, over a LAN
// of network namespaces that bench/discovery.sh makes (tests/lan.sh), each
// with its own Avahi. Prints every round, then the median and the worst.
//
//   orvanto_discovery LAN_DIR HOST_SPACE HOST_NAME GUEST_NAME ROUNDS
//
// The host window's sockets are made in HOST_SPACE (the namespace of
// HOST_NAME in LAN_DIR); both windows reach their Avahi through the bus in
// LAN_DIR/NAME/bus. Each round starts a new host and ends it once its game
// is listed, then waits for the entry to go before the next round.

#include "net/discovery.h"
#include "ui/Main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

bool listed(const TForm1 &guest, const QString &name)
{
    if (!guest.discovery())
        return false;
    const QList<TFoundGame> games = guest.discovery()->games();
    return std::any_of(games.begin(), games.end(), [&](const TFoundGame &g) { return g.name == name; });
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s LAN_DIR HOST_SPACE HOST_NAME GUEST_NAME ROUNDS\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const QString hostSpace = QString::fromLocal8Bit(argv[2]);
    const auto bus = [&](const char *name) { return QStringLiteral("unix:path=%1/%2/bus").arg(dir, QLatin1String(name)); };
    const int rounds = std::atoi(argv[5]);

    TFormSettings guestSettings;
    guestSettings.discoveryBus = bus(argv[4]);
    TForm1 guest(guestSettings);
    guest.login->setText(QStringLiteral("boris"));
    guest.show();
    if (!QTest::qWaitFor([&] { return guest.discovery() != nullptr; }, 10000))
        return 1;

    TFormSettings hostSettings;
    hostSettings.discoveryBus = bus(argv[3]);
    std::vector<qint64> times;
    for (int round = 1; round <= rounds; ++round) {
        auto host = std::make_unique<TForm1>(hostSettings);
        const QString name = QStringLiteral("alisa%1").arg(round);
        host->login->setText(name);
        host->show();
        if (!QTest::qWaitFor([&] { return host->discovery() != nullptr; }, 10000))
            return 1;
        // The moment of the entry, taken as the list learns of it.
        QElapsedTimer sincePressed;
        qint64 listedAfter = -1;
        QObject::connect(guest.discovery(), &TDiscovery::gamesChanged, host.get(), [&] {
            if (listedAfter < 0 && listed(guest, name))
                listedAfter = sincePressed.elapsed();
        });
        {
            const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
            const int there = open(qPrintable(QStringLiteral("/run/netns/") + hostSpace), O_RDONLY | O_CLOEXEC);
            if (here < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0)
                return 1;
            sincePressed.start();
            host->Bserver->click();
            if (setns(here, CLONE_NEWNET) != 0)
                return 1;
            close(here);
            close(there);
        }
        if (!QTest::qWaitFor([&] { return listedAfter >= 0; }, 30000)) {
            std::fprintf(stderr, "round %d: the game was not listed within 30 s\n", round);
            return 1;
        }
        times.push_back(listedAfter);
        std::printf("round %2d: listed after %lld ms\n", round, static_cast<long long>(listedAfter));
        std::fflush(stdout);
        host.reset();
        if (!QTest::qWaitFor([&] { return !listed(guest, name); }, 30000))
            return 1;
    }
    std::sort(times.begin(), times.end());
    const qint64 median = times.size() % 2 ? times[times.size() / 2]
                                           : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("\"Сетевая игра\" to the entry on the guest, %zu rounds: median %lld ms, worst %lld ms\n",
                times.size(), static_cast<long long>(median), static_cast<long long>(times.back()));
    return 0;
}
