/*
 * Puts a socket failure, given as Qt's error plus the system's errno, into one Winsock number, and
 * from that number finds the guest's caption. Two predicates sort the same inputs into orderly
 * closes and silent peers. Nothing is stored, so each answer depends on the arguments alone.
 */
#include "net/socketerror.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<QAbstractSocket::SocketError, int>, 9> WinsockCodes{{
    {QAbstractSocket::ConnectionRefusedError, 10061},         // WSAECONNREFUSED
    {QAbstractSocket::SocketTimeoutError, 10060},             // WSAETIMEDOUT
    {QAbstractSocket::RemoteHostClosedError, 10054},          // WSAECONNRESET
    {QAbstractSocket::HostNotFoundError, 11001},              // WSAHOST_NOT_FOUND
    {QAbstractSocket::SocketAccessError, 10013},              // WSAEACCES
    {QAbstractSocket::SocketResourceError, 10024},            // WSAEMFILE
    {QAbstractSocket::NetworkError, 10051},                   // WSAENETUNREACH
    {QAbstractSocket::AddressInUseError, 10048},              // WSAEADDRINUSE
    {QAbstractSocket::SocketAddressNotAvailableError, 10049}, // WSAEADDRNOTAVAIL
}};

struct TCaption
{
    int code;
    const char16_t *caption;
};

// Keyed by Winsock number rather than Qt error, because 10053 comes only from errno and has no row
// in WinsockCodes.
constexpr std::array<TCaption, 4> GuestCaptions{{
    {10061, u"Сервер не найден!"},
    {10053, u"Ошибка: 10053!"},
    {10060, u"Сервер выключен!"},
    {10054, u"Разрыв соединения!"},
}};

} // namespace

int WinsockErrorCode(QAbstractSocket::SocketError error, int systemError)
{
    if (systemError == ECONNRESET && error == QAbstractSocket::RemoteHostClosedError)
        return 10054; // WSAECONNRESET
    // Must precede the table lookup: NetworkError with ECONNABORTED gives 10053 here, but would
    // give 10051 from the table.
    if (systemError == ECONNABORTED)
        return 10053; // WSAECONNABORTED
    const auto found = std::find_if(WinsockCodes.begin(), WinsockCodes.end(),
                                    [&](const auto &entry) { return entry.first == error; });
    return found != WinsockCodes.end() ? found->second : 10022; // WSAEINVAL for the rest
}

bool ClosedInOrder(QAbstractSocket::SocketError error, int systemError)
{
    // A systemError of 0 counts as orderly, though WinsockErrorCode would still number that close
    // 10054.
    return error == QAbstractSocket::RemoteHostClosedError && systemError != ECONNRESET;
}

bool PeerStoppedAnswering(int systemError)
{
    // Judged by errno alone, whichever error Qt reports with it.
    return systemError == ETIMEDOUT || systemError == EHOSTUNREACH || systemError == ENETUNREACH
           || systemError == EHOSTDOWN;
}

QString GuestErrorCaption(int errorCode)
{
    const auto found = std::find_if(GuestCaptions.begin(), GuestCaptions.end(),
                                    [&](const TCaption &entry) { return entry.code == errorCode; });
    // 10051, for one, has no row and yields the empty text.
    return found != GuestCaptions.end() ? QString::fromUtf16(found->caption) : QString();
}
