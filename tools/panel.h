// vexa panel: the session of the console served to a browser, and the small
// parsers of what the browser sends, kept apart so that they can be tested
// and fuzzed on their own.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexa {

class CSession;

// vexa panel [--port N] [--bind ADDR] [--no-open] [--token-file FILE] [--insecure]
int PanelCommand(CSession& session, int argc, char** argv);

// A value of a flat JSON object: a string (decoded), or the text of a
// number, true, false or null as it stood.
struct JsonValue {
  enum EKind { STRING, NUMBER, BOOLEAN, NUL } kind;
  std::string text;
};
using JsonObject = std::map<std::string, JsonValue>;

// Reads one JSON object whose values are strings, numbers, true, false or
// null (no nested objects or arrays), with nothing but blanks around it.
// Strings must be valid UTF-8 and are decoded (\u escapes, surrogate pairs
// included). A key given twice is refused. False with the reason in *why.
bool ParseFlatJson(const std::string& text, JsonObject* out, std::string* why);

// The words as one line a POSIX shell reads back as the same words.
std::string ShellLine(const std::vector<std::string>& words);

// A file name the panel lets a browser write (a saved stream): letters,
// digits, '.', '_' and '-', at most 100 of them, not starting with '.' or
// '-': a file of the panel's working folder and nothing else.
bool SafeFileName(const std::string& name);

}  // namespace vexa
