/*
 * Feeds key codes to a LineEditor with no screen around it and checks the text, the cursor's byte
 * position, how many bells rang and the outcome. The type helper builds an editor from initial
 * text, passes each key with a bell flag and returns the state after the last key. The view tests
 * check how an answer is fitted into a line: view takes a width and a starting column, and the
 * expected numbers put the answer two columns after that column with width minus column minus 3
 * columns for it. Masked answers and multi-byte characters are checked in columns and characters,
 * not bytes.
 */
#include "screen/line_editor.h"

#include <gtest/gtest.h>

#include "screen/key_codes.h"

namespace reqwatch {
namespace {

// Everything one run of keys leaves: the text, the cursor's byte position, the bell count and the
// last key's outcome.
struct Typed {
    std::string text;
    std::size_t position;
    int bells;
    LineEditor::Outcome outcome;
};

Typed type(const std::string& initial, const std::vector<int>& keys) {
    LineEditor editor(initial);
    int bells = 0;
    LineEditor::Outcome outcome = LineEditor::Outcome::Continue;
    for (const int key : keys) {
        // Reset before each key, so each key adds at most one bell to the count.
        bool bell = false;
        outcome = editor.handleKey(key, bell);
        bells += bell ? 1 : 0;
    }
    // Only the last key's outcome is returned; an Accept or Cancel earlier in the keys would not
    // show.
    return {editor.text(), editor.position(), bells, outcome};
}

TEST(LineEditor, EditingKeys) {
    using keys::Backspace, keys::DeleteChar, keys::Left, keys::Right, keys::Home, keys::End;
    // position counts bytes: typing j and then two bytes of one character leaves it at 3.
    struct Case {
        std::string initial;
        std::vector<int> keys;
        std::string text;
        std::size_t position;
        int bells;
    };
    // Bells ring for a move or delete with nothing to act on: in "ab", Left and Backspace at the
    // start and Right and DeleteChar at the end ring four times, while Home and End stay silent.
    // Tab, LineFeed, 0x1f, 0x7f and Resize ring and insert nothing, while space and ~ are typed;
    // keys::None is ignored without a bell.
    const Case cases[] = {
        {"host", {}, "host", 4, 0},
        {"", {'a', 'b', 'c'}, "abc", 3, 0},
        {"ac", {Left, 'b'}, "abc", 2, 0},
        {"abc", {keys::CtrlU}, "", 0, 0},
        {"abc", {keys::DeleteLine, 'x'}, "x", 1, 0},
        {"abc", {keys::CtrlA, 'x', keys::CtrlE, 'y'}, "xabcy", 5, 0},
        {"abc", {Home, DeleteChar, End, Backspace}, "b", 1, 0},
        {"ab", {Home, Left, Backspace, End, Right, DeleteChar}, "ab", 2, 4},
        {"", {keys::Tab, keys::LineFeed, 0x1f, 0x7f, keys::Resize, ' ', '~'}, " ~", 2, 5},
        // UTF-8: a character's bytes come as keys of their own; the cursor
        // and deleting keys take whole characters.
        {"", {'j', 0xc3, 0xa9}, "j\xc3\xa9", 3, 0},
        {"jos\xc3\xa9", {Backspace}, "jos", 3, 0},
        {"\xc3\xa9t\xc3\xa9", {Home, Right, 'x'}, "\xc3\xa9xt\xc3\xa9", 3, 0},
        {"a\xe2\x82\xac", {Left, DeleteChar}, "a", 1, 0},
        {"\xf0\x9f\x98\x80"
         "b",
         {End, Left, Left, Backspace},
         "\xf0\x9f\x98\x80"
         "b",
         0,
         1},
        {"a", {keys::None, keys::None}, "a", 1, 0},
    };
    // In the four-byte case, End and two Lefts step over b and then over the whole character to
    // position 0, where Backspace rings once and deletes nothing.
    for (const auto& item : cases) {
        const Typed typed = type(item.initial, item.keys);
        EXPECT_EQ(typed.text, item.text) << item.initial;
        EXPECT_EQ(typed.position, item.position) << item.initial;
        EXPECT_EQ(typed.bells, item.bells) << item.initial;
        // No key in these cases ends the editing.
        EXPECT_EQ(typed.outcome, LineEditor::Outcome::Continue);
    }
}

// Both Enter codes accept with the text unchanged and count one bell; Escape and CtrlG cancel.
TEST(LineEditor, EnterAcceptsAndEscapeOrCtrlGCancelWithABell) {
    for (const int key : {keys::CarriageReturn, keys::Enter}) {
        const Typed typed = type("10.0.0.1", {key});
        EXPECT_EQ(typed.outcome, LineEditor::Outcome::Accept);
        EXPECT_EQ(typed.text, "10.0.0.1");
        EXPECT_EQ(typed.bells, 1);
    }
    for (const int key : {keys::Escape, keys::CtrlG}) {
        EXPECT_EQ(type("x", {key}).outcome, LineEditor::Outcome::Cancel);
    }
    // Emptying with CtrlU and then accepting gives an empty answer, not the initial text.
    EXPECT_EQ(type("x", {keys::CtrlU, keys::CarriageReturn}).text, "");
}

TEST(LineEditor, ALongAnswerScrollsSideways) {
    LineEditor editor;
    bool bell = false;
    // 67 characters exactly fill 80 − 10 − 3 columns, with the cursor at 10 + 2 + 67 = 79.
    for (int i = 0; i < 67; ++i) {
        editor.handleKey('a' + i % 26, bell);
    }
    LineEditor::View view = editor.view(80, 10);
    EXPECT_EQ(view.shown.size(), 67u);
    EXPECT_EQ(view.shown[0], 'a');
    EXPECT_EQ(view.cursorColumn, 79);
    editor.handleKey('!', bell);  // the 68th character
    // One more character scrolls the start off by one: still 67 shown, now starting at b, with the
    // cursor still at 79.
    view = editor.view(80, 10);
    EXPECT_EQ(view.shown.size(), 67u);
    EXPECT_EQ(view.shown[0], 'b');
    EXPECT_EQ(view.cursorColumn, 79);
    // Too narrow for any of the answer: nothing shown, nothing out of range.
    EXPECT_EQ(editor.view(5, 10).shown, "");
}

// The answer takes six columns: three ASCII characters, one character one column wide and one two
// columns wide; with the third argument true the bytes are shown as they are.
TEST(LineEditor, TheViewCountsColumnsAndAMaskedAnswerShowsStarsOnly) {
    LineEditor editor("jos\xc3\xa9\xe5\xbc\xa0");  // a wide last character
    LineEditor::View view = editor.view(80, 10, true);
    EXPECT_EQ(view.shown, "jos\xc3\xa9\xe5\xbc\xa0");
    // The answer starts two columns after column 10, and the cursor follows its six columns.
    EXPECT_EQ(view.cursorColumn, 10 + 2 + 6);
    // Five columns for the answer: the start scrolls off by whole characters.
    view = editor.view(10 + 3 + 5, 10, true);
    EXPECT_EQ(view.shown, "os\xc3\xa9\xe5\xbc\xa0");
    EXPECT_EQ(view.cursorColumn, 10 + 2 + 5);
    // With false each of the two non-ASCII characters takes one column, so the cursor lands at 10
    // + 2 + 5.
    EXPECT_EQ(editor.view(80, 10, false).cursorColumn, 10 + 2 + 5);  // "?" for each
    // Seven bytes but six characters: the masked view shows six stars and the cursor follows them,
    // while text() keeps the real bytes.
    LineEditor masked(
        "s\xc3\xa9"
        "cret",
        true);
    view = masked.view(80, 10, true);
    EXPECT_EQ(view.shown, "******");
    EXPECT_EQ(view.cursorColumn, 10 + 2 + 6);
    EXPECT_EQ(masked.text(),
              "s\xc3\xa9"
              "cret");
}

}  // namespace
}  // namespace reqwatch
