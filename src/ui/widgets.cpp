#include "ui/widgets.h"

#include <QValidator>

namespace {

// Every change of the text passes here before it is shown, so this is the
// one place that sees typing, pasting, dropping and setText alike.
class CharacterLimit : public QValidator
{
public:
    CharacterLimit(int limit, QObject *parent) : QValidator(parent), FLimit(limit) {}

    State validate(QString &input, int &pos) const override
    {
        qsizetype excess = QStringView(input).toUcs4().size() - FLimit;
        // What went over the limit was just entered and ends at the cursor:
        // take characters back from there, a surrogate pair as one.
        while (excess > 0) {
            const int end = pos > 0 ? pos : int(input.size());
            const bool pair = end >= 2 && input[end - 1].isLowSurrogate() && input[end - 2].isHighSurrogate();
            const int width = pair ? 2 : 1;
            input.remove(end - width, width);
            if (pos > 0)
                pos -= width;
            --excess;
        }
        return Acceptable;
    }

private:
    int FLimit;
};

} // namespace

CharacterEdit::CharacterEdit(int maxCharacters, QWidget *parent)
    : QLineEdit(parent), FMaxCharacters(maxCharacters)
{
    // A character takes at most two units: this bound keeps a huge paste
    // from being laid out whole, and the validator cuts it to characters.
    setMaxLength(2 * maxCharacters);
    setValidator(new CharacterLimit(maxCharacters, this));
}
