// JSON documents the user hands the command (presets, job files): read from a regular file of
// bounded size, and parsed strictly. JSON leaves a key that appears twice in one object to the
// reader, and nlohmann keeps the last silently; here it is refused, naming the key, because
// a hand-edited file that says a value twice rarely means the second.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/files/Errors.h"

namespace ovalith {

// The whole of the file at PATH, opened without blocking (a pipe or device is refused before
// anything is read from it) and read only when it is a regular file of at most MAXBYTES.
// RunError naming PATH, worded with KIND ("preset", "colour config"), for a missing or
// unreadable file, a folder, a device, pipe or socket, or one larger than MAXBYTES.
std::string ReadBoundedFile(const std::string& path, const char* kind, std::uintmax_t maxBytes);

// What ParseJson refuses; KEY is where, as a path from the top ("width[2].frame"), "" for the
// document itself. what() is the whole message, naming the file.
struct JsonError : RunError {
  enum class Kind { Syntax, DuplicateKey, TooDeep };
  JsonError(Kind k, std::string path, const std::string& what)
      : RunError(what), kind(k), key(std::move(path)) {}
  Kind kind;
  std::string key;
};

// TEXT parsed as one JSON document; NAME stands for the file in messages ("preset 'a.json'").
// JsonError for a syntax error ("NAME is not valid JSON (...)"), a key that appears twice in
// one object ("NAME: the key 'width[2].frame' appears twice ..."), and a document nested
// more than MAXDEPTH levels (the top-level object or array is level 1), which is refused while
// parsing, before it can exhaust the stack.
nlohmann::json ParseJson(std::string_view text, const std::string& name, int maxDepth);

}  // namespace ovalith
