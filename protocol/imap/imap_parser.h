#pragma once
// The IMAP command parser: a push parser that takes the client's bytes in any
// pieces (whole commands or one byte at a time, with the same results) and
// yields one event at a time: a complete command as a tree of arguments, a
// request for the "+" continuation a synchronizing literal waits for, a parse
// error to answer with BAD, or a raw line while the session reads one (IDLE's
// DONE, an AUTHENTICATE response).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/imap/imap_line_tail.h"

namespace postbox::imap {

inline constexpr const char* kParseEmptyCommand = "Empty command";
inline constexpr const char* kParseMissingCommand = "Missing command";
inline constexpr const char* kParseBadTag = "Invalid tag";
inline constexpr const char* kParseBadCharacter = "Invalid characters in command";
inline constexpr const char* kParseMissingSpace = "Missing space between arguments";
inline constexpr const char* kParseUnbalanced = "Unbalanced parentheses";
inline constexpr const char* kParseUnclosedList = "Missing ')'";
inline constexpr const char* kParseUnterminatedQuote = "Unterminated quoted string";
inline constexpr const char* kParseBadEscape = "Invalid escape in quoted string";
inline constexpr const char* kParseBadLiteral = "Invalid literal size";
inline constexpr const char* kParseLiteralTooLarge = "Literal too large";
inline constexpr const char* kParseLineTooLong = "Command line too long";
inline constexpr const char* kParseTooDeep = "Too deeply nested";
inline constexpr const char* kParseBadSection = "Invalid section";
inline constexpr const char* kParseBadPartial = "Invalid partial";
inline constexpr const char* kParseBareCr = "CR without LF";

enum class ArgumentKind : std::uint8_t {
    Atom,    // text as sent: NIL, numbers, flags, sequence sets are atoms too
    Quoted,  // text without its quotes, escapes undone
    Literal, // text is the literal's bytes
    List,    // items are the members of a parenthesised list
    Section, // FETCH's BODY[...]<o.n>: text is the name before "[" as sent,
             // items the tokens between the brackets
};

struct Argument {
    ArgumentKind kind = ArgumentKind::Atom;
    std::string text;
    std::vector<Argument> items;
    bool hasPartial = false;
    std::uint32_t partialOffset = 0;
    std::uint32_t partialLength = 0;

    bool isString() const { return kind == ArgumentKind::Quoted || kind == ArgumentKind::Literal; }
    // An atom, a quoted string or a literal: what the grammar calls astring.
    bool isAString() const { return kind == ArgumentKind::Atom || isString(); }
    // The atom's text upper-cased (ASCII only); empty for anything else.
    std::string upperAtom() const;
};

struct ParsedCommand {
    std::string tag;
    std::string name; // upper-cased
    std::vector<Argument> args;
};

struct ParseEvent {
    enum class Kind {
        None,
        Command,  // command holds it
        Continue, // a synchronizing literal waits: answer "+ ..." then feed on
        Error,    // answer BAD (tagged when tag is known); fatal: close afterwards
        Line,     // the raw line asked for with expectLine(), without its line end
    };
    Kind kind = Kind::None;
    ParsedCommand command;
    std::string tag;
    std::string message;
    bool fatal = false;
    std::string line;
};

struct ParserLimits {
    // The command's bytes outside its literals (all its lines together).
    std::size_t maxLine = 65536;
    // The bytes of all literals of one command together.
    std::size_t maxLiteral = 64u << 20;
    std::size_t maxDepth = 32;
};

class CommandParser {
public:
    explicit CommandParser(ParserLimits limits = {}) : limits_(limits) {}

    // Consumes input up to the end of the next event and returns how many
    // bytes it used; the rest is to be fed again once the event is taken.
    // While an event waits, nothing is consumed.
    std::size_t feed(std::string_view input);
    bool hasEvent() const { return event_.kind != ParseEvent::Kind::None; }
    ParseEvent takeEvent();

    // The next line is returned whole as a Line event instead of parsed.
    void expectLine() { rawLine_ = true; }
    // Between commands: nothing of the next one read yet.
    bool betweenCommands() const { return state_ == State::Tag && tag_.empty() && lineBytes_ == 0; }

private:
    enum class State {
        Tag, Name, Args, Atom, Quoted, QuotedEscape, LiteralSize, LiteralClose,
        LiteralLf, LiteralData, PartialStart, PartialOffset, PartialLength, Cr,
        Discard, DiscardLiteral, RawLine,
    };

    bool step(char c);
    bool argsByte(char c);
    bool atomByte(char c);
    bool quotedByte(char c);
    bool literalHeaderByte(char c);
    bool partialByte(char c);
    bool discardByte(char c);
    bool lineEnd();
    void finishAtom();
    void addArgument(Argument argument);
    bool openContainer(ArgumentKind kind, std::string text);
    bool closeContainer(ArgumentKind kind);
    bool literalReady();
    void fail(const char* message, bool fatal = false);
    bool failOn(char c, const char* message);
    void emitError(const char* message, bool fatal);
    void reset();
    bool sectionsAllowed() const;
    std::vector<Argument>& current();

    ParserLimits limits_;
    State state_ = State::Tag;
    ParseEvent event_;
    bool rawLine_ = false;

    std::string tag_;
    std::string name_;
    std::vector<Argument> args_;
    std::vector<Argument> open_; // lists and sections not closed yet
    std::string token_;
    bool needSpace_ = false;
    std::size_t lineBytes_ = 0;
    std::size_t literalBytes_ = 0;
    std::uint64_t literalSize_ = 0;
    bool literalSync_ = true;
    bool sawDigit_ = false;
    bool literalCr_ = false;
    std::uint64_t number_ = 0;
    const char* pending_ = nullptr; // the error a discarded line ends with
    bool pendingFatal_ = false;
    LineTail tail_;                 // of a discarded line: a literal announced there
};

} // namespace postbox::imap
