// The editing rules of the one-line prompt, free of the terminal: an answer
// with an insertion position, changed one key at a time. The answer is
// UTF-8: the keys of a character other than ASCII arrive as its bytes, one
// key each, and the cursor keys and the deleting keys move over whole
// characters.
#pragma once

#include <cstddef>
#include <string>

namespace reqwatch {

class LineEditor {
  public:
    enum class Outcome { Continue, Accept, Cancel };

    // A masked editor (for a password) shows "*" for each character.
    explicit LineEditor(std::string initial = {}, bool masked = false);

    // Applies one key (keys::None for none). Sets `bell` when the key has no
    // editing meaning here and cannot be inserted.
    Outcome handleKey(int key, bool& bell);

    // The answer as typed; an answer that is accepted keeps only its
    // printable ASCII and valid UTF-8 characters (utf8::keptText).
    const std::string& text() const { return text_; }
    std::size_t position() const { return position_; }

    // The part of the answer shown after a prompt of `promptLength`
    // columns on a line of `columns`, and the cursor's column, measured as
    // a terminal that draws UTF-8 or not (`unicode`) shows it.
    struct View {
        std::string shown;
        int cursorColumn = 0;
    };
    View view(int columns, int promptLength, bool unicode = false) const;

  private:
    // The start of the character before `at`, and the end of the one at it.
    std::size_t previousCharacter(std::size_t at) const;
    std::size_t nextCharacter(std::size_t at) const;

    std::string text_;
    std::size_t position_ = 0;
    bool masked_ = false;
};

}  // namespace reqwatch
