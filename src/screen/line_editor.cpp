/*
 * Implements LineEditor's editing and display. The answer is kept as UTF-8 bytes, with a byte
 * insertion position that handleKey changes one key at a time. previousCharacter and nextCharacter
 * step over continuation bytes, so the cursor and deleting keys cover whole characters while
 * inserting adds one byte per key. view splits the answer into glyphs and chooses a window of them
 * that keeps the cursor on screen.
 */
#include "screen/line_editor.h"

#include <algorithm>
#include <vector>

#include "screen/key_codes.h"
#include "screen/terminal_text.h"

namespace reqwatch {

namespace {

// Printable ASCII, or a byte of a character beyond it.
bool isInsertable(int key) {
    // Accepting 0x80-0xff lets a multi-byte character arrive one byte per key; control bytes and
    // 0x7f are refused.
    return (key >= 0x20 && key < 0x7f) || (key >= 0x80 && key <= 0xff);
}

bool isContinuation(char byte) {
    // True for a byte of the form 10xxxxxx, which continues a multi-byte UTF-8 character.
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

}  // namespace

// The position starts at the end, so typing continues the initial answer.
LineEditor::LineEditor(std::string initial, bool masked)
    : text_(std::move(initial)), position_(text_.size()), masked_(masked) {}

// Backs over continuation bytes to the lead byte; it stops at 0, so stray leading continuation
// bytes are treated as part of the first character.
std::size_t LineEditor::previousCharacter(std::size_t at) const {
    if (at == 0) {
        return 0;
    }
    --at;
    while (at > 0 && isContinuation(text_[at])) {
        --at;
    }
    return at;
}

std::size_t LineEditor::nextCharacter(std::size_t at) const {
    if (at >= text_.size()) {
        return text_.size();
    }
    ++at;
    while (at < text_.size() && isContinuation(text_[at])) {
        ++at;
    }
    return at;
}

// The switch has no case for the accept and cancel keys, so they pass through the default branch
// before the checks after it decide the outcome.
LineEditor::Outcome LineEditor::handleKey(int key, bool& bell) {
    bell = false;
    switch (key) {
        case keys::None:
            break;
        case keys::CtrlU:
        case keys::DeleteLine:
            text_.clear();
            position_ = 0;
            break;
        case keys::CtrlA:
        case keys::Home:
            position_ = 0;
            break;
        case keys::CtrlE:
        case keys::End:
            position_ = text_.size();
            break;
        case keys::Left:
            if (position_ > 0) {
                position_ = previousCharacter(position_);
            } else {
                bell = true;
            }
            break;
        case keys::Right:
            if (position_ < text_.size()) {
                position_ = nextCharacter(position_);
            } else {
                bell = true;
            }
            break;
        case keys::Backspace:
            if (position_ > 0) {
                const std::size_t start = previousCharacter(position_);
                text_.erase(start, position_ - start);
                position_ = start;
            } else {
                bell = true;
            }
            break;
        case keys::DeleteChar:
            if (position_ < text_.size()) {
                text_.erase(position_, nextCharacter(position_) - position_);
            } else {
                bell = true;
            }
            break;
        default:
            if (isInsertable(key)) {
                // Inserts one byte at the position and moves past it.
                text_.insert(position_++, 1, static_cast<char>(key));
            } else {
                bell = true;
            }
            break;
    }
    if (key == keys::CarriageReturn || key == keys::Enter) {
        return Outcome::Accept;
    }
    if (key == keys::CtrlG || key == keys::Escape) {
        return Outcome::Cancel;
    }
    return Outcome::Continue;
}

LineEditor::View LineEditor::view(int columns, int promptLength, bool unicode) const {
    // Three columns go to the "> " after the prompt plus one spare for the cursor after the last
    // glyph. For example, 80 columns with a 10-column prompt leave 67; a result below zero is
    // clamped to 0.
    const std::size_t width = static_cast<std::size_t>(std::max(columns - promptLength - 3, 0));
    // The glyphs of the answer as shown: "*" for each character when masked.
    struct Shown {
        std::size_t byte;  // where it starts in the answer
        std::string text;
        std::size_t columns;
    };
    std::vector<Shown> glyphs;
    std::size_t cursor = 0;  // the glyph the cursor stands on
    for (std::size_t at = 0; at < text_.size();) {
        // The max() guarantees progress by at least one byte even at the end of the text.
        const std::size_t end = std::max(nextCharacter(at), at + 1);
        if (at < position_) {
            // Ends as the index of the first glyph starting at or after the position. With "ab"
            // and position 1 it is 1 (the 'b'); with position 2 it is 2, one past the last glyph.
            cursor = glyphs.size() + 1;
        }
        if (masked_) {
            glyphs.push_back({at, "*", 1});
        } else {
            const std::string piece = text_.substr(at, end - at);
            glyphs.push_back({at, piece, textColumns(piece, unicode)});
        }
        at = end;
    }
    // From the first glyph from which the cursor's column is within the
    // width, as many as fit.
    std::size_t start = cursor;
    std::size_t used = 0;
    // Walks back from the cursor's glyph while the glyphs fit. For example, with width 5, one
    // column per glyph and cursor 8, start becomes 3 and used becomes 5, so the cursor sits in the
    // spare column.
    while (start > 0 && used + glyphs[start - 1].columns <= width) {
        used += glyphs[--start].columns;
    }
    View result;
    std::size_t shownColumns = 0;
    for (std::size_t i = start; i < glyphs.size(); ++i) {
        if (shownColumns + glyphs[i].columns > width) {
            break;
        }
        result.shown += glyphs[i].text;
        shownColumns += glyphs[i].columns;
    }
    // The 2 skips the "> " drawn after the prompt.
    result.cursorColumn = promptLength + 2 + static_cast<int>(used);
    return result;
}

}  // namespace reqwatch
