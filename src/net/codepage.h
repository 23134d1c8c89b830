// The single-byte code page of the wire: Windows-1251 on every platform, so
// that Cyrillic names and chat travel one byte a letter and read the same as
// on a Russian-language Windows peer.
#pragma once

#include <QByteArray>
#include <QString>

// A character that Windows-1251 cannot represent goes out as "?".
QByteArray ToAnsi(const QString &text);

// The byte 0x98, which Windows-1251 leaves undefined, reads as U+FFFD.
QString FromAnsi(const QByteArray &bytes);
