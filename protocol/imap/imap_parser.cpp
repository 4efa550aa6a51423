// The command parser's state machine: one byte at a time, except literal data,
// which is copied in blocks. A line that goes wrong is read to its end (and a
// non-synchronizing literal announced at that end is skipped) before the error
// is reported, so the next command starts where the client thinks it does.

#include "protocol/imap/imap_parser.h"

#include <algorithm>
#include <array>

namespace postbox::imap {

namespace {

constexpr std::uint64_t kSizeCap = std::uint64_t{1} << 62;

// An atom with one of these names, in upper or lower case, opens a section when "[" follows it in
// a FETCH. After other names "[" is an ordinary character of the atom.
constexpr std::array<std::string_view, 5> kSectionNames = {
    "BODY", "BODY.PEEK", "BINARY", "BINARY.PEEK", "BINARY.SIZE",
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Characters a tag may hold: an astring's, without "+".
bool isTagChar(unsigned char c)
{
    if (isControl(c) || c >= 0x80)
        return false;
    // A command name is held to the same set, but step lets "+" through there.
    switch (c) {
    case ' ': case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case '+':
        return false;
    default:
        return true;
    }
}

} // namespace

// Empty for anything but an atom, so a quoted "FETCH" is not taken for the keyword.
std::string Argument::upperAtom() const
{
    return kind == ArgumentKind::Atom ? upper(text) : std::string();
}

ParseEvent CommandParser::takeEvent()
{
    ParseEvent out = std::move(event_);
    // A moved-from event would keep its kind and still look pending, and feed takes no input while
    // one is.
    event_ = ParseEvent();
    return out;
}

// Returns how many bytes were used, which may be fewer than given: it stops right after the byte
// that completes an event. The caller takes the event and feeds the rest again.
std::size_t CommandParser::feed(std::string_view input)
{
    if (hasEvent())
        return 0;
    std::size_t used = 0;
    while (used < input.size()) {
        if (state_ == State::LiteralData || state_ == State::DiscardLiteral) {
            // number_ counts the literal's bytes seen so far, over several calls if need be. With
            // a size of 10, 4 of them seen and 20 bytes of input, 6 are taken and the other 14 go
            // on as command text.
            std::size_t want = static_cast<std::size_t>(literalSize_ - number_);
            std::size_t take = std::min(want, input.size() - used);
            if (state_ == State::LiteralData)
                token_.append(input.data() + used, take);
            used += take;
            number_ += take;
            if (number_ == literalSize_) {
                if (state_ == State::LiteralData) {
                    // Added up before the token is moved away; literalReady holds the sum for the
                    // whole command against the limit.
                    literalBytes_ += token_.size();
                    addArgument(Argument{ArgumentKind::Literal, std::move(token_), {}});
                    token_.clear();
                    state_ = State::Args;
                    needSpace_ = true;
                } else {
                    // After a skipped literal the same faulty line goes on, so its rest is
                    // discarded too.
                    state_ = State::Discard;
                }
            }
            continue;
        }
        if (step(input[used++]))
            break;
    }
    return used;
}

// Handles one byte outside literal data and returns true when an event is ready.
bool CommandParser::step(char c)
{
    // Raw mode starts only at the beginning of a line; once a byte of a command has been counted,
    // that command is read as usual.
    if (state_ == State::Tag && rawLine_ && tag_.empty() && lineBytes_ == 0)
        state_ = State::RawLine;
    if (state_ == State::Discard)
        return discardByte(c);
    if (state_ == State::RawLine) {
        if (c == '\n') {
            if (!token_.empty() && token_.back() == '\r')
                token_.pop_back();
            event_.kind = ParseEvent::Kind::Line;
            event_.line = std::move(token_);
            // Also ends raw mode, so one request covers one line.
            reset();
            return true;
        }
        token_ += c;
        if (token_.size() > limits_.maxLine)
            return failOn(c, kParseLineTooLong);
        return false;
    }
    // Counts the command's text, including what follows its literals, but not the literal data,
    // which feed copies without coming here. Raw and discarded lines have returned above.
    if (++lineBytes_ > limits_.maxLine)
        return failOn(c, kParseLineTooLong);

    switch (state_) {
    case State::Tag:
        if (c == '\r') {
            state_ = State::Cr;
            return false;
        }
        if (c == '\n')
            return lineEnd();
        if (c == ' ' && !tag_.empty()) {
            state_ = State::Name;
            return false;
        }
        if (c == ' ' || !isTagChar(static_cast<unsigned char>(c))) {
            // The broken tag is dropped, so the error event carries none.
            tag_.clear();
            return failOn(c, kParseBadTag);
        }
        tag_ += c;
        return false;
    case State::Name:
        if (c == ' ' || c == '\r' || c == '\n') {
            if (name_.empty())
                return failOn(c, kParseMissingCommand);
            state_ = State::Args;
            needSpace_ = false;
            // A line end right after the name still has to finish the command, so it is handed on;
            // a space is used up here.
            return c == ' ' ? false : argsByte(c);
        }
        if (!isTagChar(static_cast<unsigned char>(c)) && c != '+')
            return failOn(c, kParseBadCharacter);
        // Stored in upper case, so that the name can be compared directly, as sectionsAllowed
        // does.
        name_ += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return false;
    case State::Args:
        return argsByte(c);
    case State::Atom:
        return atomByte(c);
    case State::Quoted:
    case State::QuotedEscape:
        return quotedByte(c);
    case State::LiteralSize:
    case State::LiteralClose:
    case State::LiteralLf:
        return literalHeaderByte(c);
    case State::PartialStart:
    case State::PartialOffset:
    case State::PartialLength:
        return partialByte(c);
    case State::Cr:
        if (c == '\n')
            return lineEnd();
        return failOn(c, kParseBareCr);
    default:
        return false;
    }
}

// Reads the byte between arguments. needSpace_ is set after a finished argument, and whatever
// would begin another one then breaks out to the missing-space error; closing brackets and line
// ends need no space.
bool CommandParser::argsByte(char c)
{
    switch (c) {
    case ' ':
        needSpace_ = false;
        return false;
    case '\r':
        state_ = State::Cr;
        return false;
    case '\n':
        return lineEnd();
    case '(':
        if (needSpace_)
            break;
        return openContainer(ArgumentKind::List, {});
    case ')':
        return closeContainer(ArgumentKind::List);
    case '"':
        if (needSpace_)
            break;
        token_.clear();
        state_ = State::Quoted;
        return false;
    case '{':
        if (needSpace_)
            break;
        number_ = 0;
        sawDigit_ = false;
        literalSync_ = true;
        literalCr_ = false;
        state_ = State::LiteralSize;
        return false;
    case ']':
        // Closes a section only when that is the innermost open container; elsewhere "]" falls
        // through and begins an atom.
        if (!open_.empty() && open_.back().kind == ArgumentKind::Section) {
            closeContainer(ArgumentKind::Section);
            if (state_ == State::Args)
                state_ = State::PartialStart;
            return false;
        }
        [[fallthrough]];
    default:
        if (isControl(static_cast<unsigned char>(c))) {
            return failOn(c, kParseBadCharacter);
        }
        if (needSpace_)
            break;
        token_.assign(1, c);
        state_ = State::Atom;
        return false;
    }
    return failOn(c, kParseMissingSpace);
}

bool CommandParser::atomByte(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    bool inSection = !open_.empty() && open_.back().kind == ArgumentKind::Section;
    if (c == ' ' || c == '\r' || c == '\n' || c == ')' || (c == ']' && inSection)) {
        // The byte that ends the atom has a meaning of its own, such as closing a list, so
        // argsByte gets it once the atom is stored.
        finishAtom();
        state_ = State::Args;
        return argsByte(c);
    }
    if (c == '[' && !inSection && sectionsAllowed()) {
        std::string name = upper(token_);
        if (std::find(kSectionNames.begin(), kSectionNames.end(), name) != kSectionNames.end()) {
            // For BODY[TEXT] the token "BODY" becomes the section's text, and TEXT is collected as
            // an item inside it until "]".
            std::string text = std::move(token_);
            token_.clear();
            state_ = State::Args;
            return openContainer(ArgumentKind::Section, std::move(text));
        }
    }
    if (isControl(u) || c == '(' || c == '{' || c == '"') {
        return failOn(c, kParseBadCharacter);
    }
    token_ += c;
    return false;
}

bool CommandParser::quotedByte(char c)
{
    // Tested ahead of the escape, so that a line end straight after a backslash also ends the line
    // and not just the string.
    if (c == '\r' || c == '\n') {
        return failOn(c, kParseUnterminatedQuote);
    }
    if (state_ == State::QuotedEscape) {
        // Only the quote and the backslash may be escaped: "a\"b" gives a"b, while "\n" is an
        // error.
        if (c != '"' && c != '\\') {
            return failOn(c, kParseBadEscape);
        }
        token_ += c;
        state_ = State::Quoted;
        return false;
    }
    if (c == '\\') {
        state_ = State::QuotedEscape;
        return false;
    }
    if (c == '"') {
        addArgument(Argument{ArgumentKind::Quoted, std::move(token_), {}});
        token_.clear();
        state_ = State::Args;
        needSpace_ = true;
        return false;
    }
    if (c == '\0') {
        return failOn(c, kParseBadCharacter);
    }
    token_ += c;
    return false;
}

// Reads the rest of {5} or {5+} and the line end after it. At least one digit is needed before "+"
// or "}".
bool CommandParser::literalHeaderByte(char c)
{
    if (state_ == State::LiteralSize) {
        if (isDigit(c)) {
            number_ = std::min(kSizeCap, number_ * 10 + static_cast<unsigned>(c - '0'));
            sawDigit_ = true;
            return false;
        }
        if (sawDigit_ && c == '+') {
            // With "+" the client sends the data without waiting, so literalReady raises no
            // Continue event.
            literalSync_ = false;
            state_ = State::LiteralClose;
            return false;
        }
        if (sawDigit_ && c == '}') {
            state_ = State::LiteralLf;
            return false;
        }
    } else if (state_ == State::LiteralClose) {
        if (c == '}') {
            state_ = State::LiteralLf;
            return false;
        }
    } else {
        // The line may end in CR LF or in LF alone; a second CR is refused.
        if (c == '\r' && !literalCr_) {
            literalCr_ = true;
            return false;
        }
        if (c == '\n')
            return literalReady();
    }
    return failOn(c, kParseBadLiteral);
}

bool CommandParser::literalReady()
{
    // The limit is for all literals of a command together: with 100 allowed and 70 used, 30 more
    // pass and 31 do not. The inner minimum keeps the subtraction from wrapping below zero.
    if (number_ > limits_.maxLiteral - std::min(limits_.maxLiteral, literalBytes_)) {
        // A synchronizing literal is never sent once refused; a
        // non-synchronizing one is on its way and cannot be told apart from
        // commands without reading it: the connection has to end.
        emitError(kParseLiteralTooLarge, !literalSync_);
        return true;
    }
    literalSize_ = number_;
    number_ = 0;
    token_.clear();
    // At most 1 MiB is set aside up front, so that a large announced size alone does not take the
    // memory; the token grows as data arrives.
    token_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(literalSize_, 1u << 20)));
    state_ = State::LiteralData;
    // An empty literal has no data to wait for, so its argument is added at once.
    if (literalSize_ == 0) {
        addArgument(Argument{ArgumentKind::Literal, {}, {}});
        state_ = State::Args;
        needSpace_ = true;
    }
    if (literalSync_) {
        // The event stops feed here, so that the caller can tell the client to go on before the
        // data is expected.
        event_.kind = ParseEvent::Kind::Continue;
        event_.tag = tag_;
        return true;
    }
    return false;
}

bool CommandParser::partialByte(char c)
{
    if (state_ == State::PartialStart) {
        if (c == '<') {
            number_ = 0;
            sawDigit_ = false;
            state_ = State::PartialOffset;
            return false;
        }
        // No range follows: the byte belongs to the argument list, where the closed section now
        // needs a space before the next argument.
        state_ = State::Args;
        needSpace_ = true;
        return argsByte(c);
    }
    if (isDigit(c)) {
        number_ = number_ * 10 + static_cast<unsigned>(c - '0');
        sawDigit_ = true;
        // Tested after each digit, so number_ stays far below what 64 bits hold; a larger value
        // falls through to the error.
        if (number_ <= UINT32_MAX)
            return false;
    } else if (state_ == State::PartialOffset && c == '.' && sawDigit_) {
        // closeContainer has already put the section into the list, so it is the last argument
        // there. For <0.100> the offset is 0 and the length 100.
        current().back().partialOffset = static_cast<std::uint32_t>(number_);
        number_ = 0;
        sawDigit_ = false;
        state_ = State::PartialLength;
        return false;
    } else if (state_ == State::PartialLength && c == '>' && sawDigit_ && number_ > 0) {
        Argument& section = current().back();
        section.partialLength = static_cast<std::uint32_t>(number_);
        // Set only when both numbers are in; a length of 0 is refused by the test above.
        section.hasPartial = true;
        state_ = State::Args;
        needSpace_ = true;
        return false;
    }
    return failOn(c, kParseBadPartial);
}

// Reads a faulty line to its end; tail_ is given each byte so that at the end it can tell whether
// a literal was announced.
bool CommandParser::discardByte(char c)
{
    if (c != '\n') {
        tail_.add(c);
        return false;
    }
    std::uint64_t size = 0;
    if (tail_.announcesLiteral(size)) {
        if (size > limits_.maxLiteral) {
            // The announced data is too much to skip, so where the next command starts cannot be
            // found; this error is fatal and replaces the pending one.
            emitError(kParseLiteralTooLarge, true);
            return true;
        }
        tail_.clear();
        literalSize_ = size;
        number_ = 0;
        // With a size of 0 there is nothing to skip, and the state stays at Discard. Either way
        // the line goes on after the literal, so the error is not yet reported.
        if (size > 0)
            state_ = State::DiscardLiteral;
        return false;
    }
    emitError(pending_, pendingFatal_);
    return true;
}

// Ends a line that had no fault so far: with a Command event, with an error when the name is
// missing or a list or section is still open, or with nothing for an empty line.
bool CommandParser::lineEnd()
{
    if (tag_.empty() && name_.empty()) {
        reset(); // an empty line: nothing to answer
        return false;
    }
    if (name_.empty()) {
        emitError(kParseMissingCommand, false);
        return true;
    }
    if (!open_.empty()) {
        emitError(kParseUnclosedList, false);
        return true;
    }
    event_.kind = ParseEvent::Kind::Command;
    event_.command.tag = std::move(tag_);
    event_.command.name = std::move(name_);
    event_.command.args = std::move(args_);
    // Also clears the members just moved from, whose content is otherwise unspecified.
    reset();
    return true;
}

void CommandParser::finishAtom()
{
    addArgument(Argument{ArgumentKind::Atom, std::move(token_), {}});
    token_.clear();
    needSpace_ = true;
}

void CommandParser::addArgument(Argument argument)
{
    current().push_back(std::move(argument));
}

// The new container waits on the open_ stack and collects arguments there; closeContainer hands it
// to the one around it.
bool CommandParser::openContainer(ArgumentKind kind, std::string text)
{
    if (open_.size() >= limits_.maxDepth) {
        // Here the byte is "(" or "[", not a line end, so fail is enough and the byte need not go
        // to discardByte.
        fail(kParseTooDeep);
        return false;
    }
    open_.push_back(Argument{kind, std::move(text), {}});
    needSpace_ = false;
    return false;
}

bool CommandParser::closeContainer(ArgumentKind kind)
{
    if (open_.empty() || open_.back().kind != kind) {
        fail(kind == ArgumentKind::Section ? kParseBadSection : kParseUnbalanced);
        return false;
    }
    // Taken off the stack before it is added, because current() must by then mean the container
    // around it. For (a (b)) the inner list ends up as the second item of the outer one.
    Argument done = std::move(open_.back());
    open_.pop_back();
    addArgument(std::move(done));
    needSpace_ = true;
    return false;
}

bool CommandParser::sectionsAllowed() const
{
    if (name_ == "FETCH")
        return true;
    // In UID FETCH the real command is the first argument, which is complete by the time a later
    // atom meets "[".
    return name_ == "UID" && !args_.empty() && args_.front().upperAtom() == "FETCH";
}

// The reference holds only until a container is opened or closed, as that changes open_.
std::vector<Argument>& CommandParser::current()
{
    return open_.empty() ? args_ : open_.back().items;
}

// The byte at fault goes to discardByte as well: if it is the line end itself, the error comes out
// now. Left out, the next line would be swallowed as part of this one.
bool CommandParser::failOn(char c, const char* message)
{
    fail(message);
    return discardByte(c);
}

void CommandParser::fail(const char* message, bool fatal)
{
    // Only the pointer is kept until the line has been read, so the message has to be a string
    // that lives that long, such as a constant.
    pending_ = message;
    pendingFatal_ = fatal;
    state_ = State::Discard;
    tail_.clear();
}

void CommandParser::emitError(const char* message, bool fatal)
{
    event_.kind = ParseEvent::Kind::Error;
    // Copied before reset empties it, so that the answer can name the command that failed.
    event_.tag = tag_;
    event_.message = message;
    event_.fatal = fatal;
    reset();
}

// Makes ready for the next command. event_ is left alone, since the callers have often just filled
// it for takeEvent.
void CommandParser::reset()
{
    state_ = State::Tag;
    rawLine_ = false;
    tag_.clear();
    name_.clear();
    args_.clear();
    open_.clear();
    token_.clear();
    tail_.clear();
    needSpace_ = false;
    lineBytes_ = 0;
    literalBytes_ = 0;
    literalSize_ = 0;
    number_ = 0;
    pending_ = nullptr;
    pendingFatal_ = false;
}

} // namespace postbox::imap
