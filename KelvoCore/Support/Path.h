#pragma once
// Lexical path handling: no file-system access unless a function says so.

#include <string>
#include <string_view>

namespace kelvo::path {

// Removes "." components, resolves ".." against the preceding component, collapses repeated
// separators and drops a trailing separator. Absolute paths stay absolute ("/.." is "/").
std::string standardize(std::string_view path);

// Resolves symbolic links in the longest existing leading part of `path`, then appends the rest
// and standardizes. Never fails: a path that does not exist is only standardized.
std::string resolvingSymlinks(std::string_view path);

// The last path component, and the same without its extension.
std::string lastComponent(std::string_view path);
std::string deletingExtension(std::string_view name);
std::string appending(std::string_view base, std::string_view component);

}  // namespace kelvo::path
