#pragma once

// The interface between the code highlighter (highlight.cpp) and the module
// that does the work (kf5highlight/, a shared library on
// KSyntaxHighlighting, loaded with dlopen on first use). Plain C, so the
// module may be built apart and nothing of Qt reaches the program.

#include <stddef.h>

#define TW_HIGHLIGHT_ABI_VERSION 1

extern "C" {

// Receives pieces of the highlighted line, in order.
typedef void (*tw_highlight_sink)(void* ctx, const char* data, size_t len);

// The interface version the module was built for (TW_HIGHLIGHT_ABI_VERSION).
typedef int (*tw_highlight_abi_fn)(void);

// Highlights one line of code (UTF-8, no line feed) of the file at `path`
// (its name picks the language; plain text when none fits) in the GitHub
// theme (`light` 0: dark, 1: light), as text with 256-colour SGR escapes,
// each styled token closed by ESC "[0m". Returns 0 on success; otherwise
// nothing usable was written and the caller keeps the line. One thread at a
// time.
typedef int (*tw_highlight_line_fn)(const char* path, size_t path_len, const char* line, size_t line_len, int light,
                                    tw_highlight_sink sink, void* ctx);
}
