/*
 * Converts text to and from Windows-1251 one byte at a time, with HighHalf as the single mapping
 * for both directions. Decoding indexes the table by byte, while encoding searches it or, for the
 * alphabet, computes the position. Neither direction fails: what has no counterpart becomes a
 * substitute character.
 */
#include "net/codepage.h"

#include <array>

namespace {

// Windows-1251, bytes 0x80 to 0xFF. 0x98 is the one byte the code page
// leaves undefined; it reads as the replacement character.
constexpr std::array<char16_t, 128> HighHalf{
    u'\u0402', u'\u0403', u'\u201A', u'\u0453', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u20AC', u'\u2030', u'\u0409', u'\u2039', u'\u040A', u'\u040C', u'\u040B', u'\u040F',
    u'\u0452', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\uFFFD', u'\u2122', u'\u0459', u'\u203A', u'\u045A', u'\u045C', u'\u045B', u'\u045F',
    u'\u00A0', u'\u040E', u'\u045E', u'\u0408', u'\u00A4', u'\u0490', u'\u00A6', u'\u00A7',
    u'\u0401', u'\u00A9', u'\u0404', u'\u00AB', u'\u00AC', u'\u00AD', u'\u00AE', u'\u0407',
    u'\u00B0', u'\u00B1', u'\u0406', u'\u0456', u'\u0491', u'\u00B5', u'\u00B6', u'\u00B7',
    u'\u0451', u'\u2116', u'\u0454', u'\u00BB', u'\u0458', u'\u0405', u'\u0455', u'\u0457',
    // 0xC0 to 0xFF: А to я in alphabetical order
    u'\u0410', u'\u0411', u'\u0412', u'\u0413', u'\u0414', u'\u0415', u'\u0416', u'\u0417',
    u'\u0418', u'\u0419', u'\u041A', u'\u041B', u'\u041C', u'\u041D', u'\u041E', u'\u041F',
    u'\u0420', u'\u0421', u'\u0422', u'\u0423', u'\u0424', u'\u0425', u'\u0426', u'\u0427',
    u'\u0428', u'\u0429', u'\u042A', u'\u042B', u'\u042C', u'\u042D', u'\u042E', u'\u042F',
    u'\u0430', u'\u0431', u'\u0432', u'\u0433', u'\u0434', u'\u0435', u'\u0436', u'\u0437',
    u'\u0438', u'\u0439', u'\u043A', u'\u043B', u'\u043C', u'\u043D', u'\u043E', u'\u043F',
    u'\u0440', u'\u0441', u'\u0442', u'\u0443', u'\u0444', u'\u0445', u'\u0446', u'\u0447',
    u'\u0448', u'\u0449', u'\u044A', u'\u044B', u'\u044C', u'\u044D', u'\u044E', u'\u044F',
};

char toByte(char16_t c)
{
    if (c < 0x80)
        return char(c);
    // This run is contiguous in both encodings, so Ж (U+0416) gives 0xC0 + 6 = 0xC6. Ё and ё lie
    // outside it and are found by the search below, ё at index 0x38, hence byte 0xB8.
    if (c >= u'\u0410' && c <= u'\u044F')
        return char(0xC0 + (c - u'\u0410'));
    // Only 0x80 to 0xBF need searching. U+FFFD is passed over, or it would match the filler entry
    // and go out as the undefined byte 0x98.
    for (std::size_t i = 0; i < 0x40; ++i)
        if (HighHalf[i] == c && c != u'\uFFFD')
            return char(0x80 + i);
    return '?';
}

} // namespace

QByteArray ToAnsi(const QString &text)
{
    QByteArray bytes;
    // An upper bound: a surrogate pair takes two units of text but yields one byte.
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        bytes += toByte(text[i].unicode());
        // a character beyond the basic plane is one "?", not one for each half
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
    }
    return bytes;
}

QString FromAnsi(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char b : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test
        // below.
        const auto u = static_cast<unsigned char>(b);
        text += QChar(u < 0x80 ? char16_t(u) : HighHalf[u - 0x80]);
    }
    return text;
}
