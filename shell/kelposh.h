// kelposh: the interactive shell over an image. Shared state and the
// declarations of the shell unit's files.
#ifndef KELPOSH_H
#define KELPOSH_H

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "kelpo.h"

extern KELPO_Context *klsh_ctx;  // the open image
// The open image's descriptor, or -1 without one.
int klsh_ImageFd();
extern char klsh_rpwd[256];      // host working directory
extern char klsh_vpwd[256];      // image working directory, "/" at start
// Set by Ctrl-C, SIGTERM or SIGHUP while a command runs. Every loop of the
// shell that walks the image or the host, or copies data, ends the command
// when it sees it; a copy it cuts short counts as failed and is taken back.
// Cleared before each command.
extern volatile int klsh_interrupted;
// Test builds only: called just before a host file named for an add is
// opened (null otherwise).
extern void (*klsh_host_open_hook)(const char *name);
// Writes that failed in this session (of the image, or of a host file by
// export), each reported once where it happened; any makes the exit
// status 1.
extern int klsh_write_failed;
// Damaged files (and damage to the image as a whole, once per problem)
// that "check" has reported in this session.
extern int klsh_damage_found;

// Image paths the commands form: the image directory `dir` (absolute) and
// `rel` joined by one "/", at the root (or after a typed "/") too, so that
// no path the library takes (255 bytes after its leading "/") is refused
// for a "/" a plain join would double there. Empty when the path is longer
// than that.
constexpr size_t kKlshImagePathMax = 256;
std::string klsh_ImageJoin(std::string_view dir, std::string_view rel);
// The image path a command's argument names: the argument itself when
// absolute, else joined to klsh_vpwd. Empty, after the line "NAME: Path
// too long", when it is longer than the above.
std::string klsh_ArgImagePath(const char *arg);

// Scratch ring and tokenizer (klsh_split.cc)
void *kralloc(int size);
void *kalloc(int size);
// Tokens of one line: up to 127, each at most 255 bytes, then null. Returns
// null (after one line of explanation) when the line cannot be split
// without cutting a token or dropping tokens.
char **ksplit(const char *line);

// Whether a byte above 0x7F stands outside double quotes in the line,
// where ksplit takes it for a separator.
bool klsh_LooseHighBytes(std::string_view line);

// The lines of what was accepted as one: Readline keeps a bracketed paste
// of several lines as one, their ends inside it. Cut at each line end that
// stands outside double quotes (in a quoted word it is part of a name).
std::vector<std::string_view> klsh_PastedLines(std::string_view line);

// The words of a line as ksplit reads them, with where each one stands
// (start at its first byte, an opening quote included; end past its last,
// a closing quote included), for completion. No limits apply.
struct klsh_Word {
  size_t start = 0, end = 0;
  bool quoted = false;  // began with a double quote
  bool closed = false;  // ... and met its closing one
  std::string text;
};
std::vector<klsh_Word> klsh_Words(std::string_view line);
// Quoting for completion: how to type a word so that ksplit gives it back.
// klsh_Unquotable: it can be typed without quotes, a blank after it
// (non-empty, no separator but the blank, no leading quote, no final
// backslash); klsh_Unquoted: that form. A pattern escape makes "\\", "*",
// "?" (and, with leading, a first quote) ordinary.
bool klsh_Unquotable(std::string_view word);
std::string klsh_Unquoted(std::string_view word);
std::string klsh_PatternEscape(std::string_view name, bool leading);
std::string klsh_PatternUnescape(std::string_view pattern);
// The whole form of a name, as a path (pattern false) or as a pattern that
// matches only it; false when the name cannot be typed at all (a quote
// together with a control or non-ASCII byte or a final backslash, or, as a
// path, a leading quote).
bool klsh_QuoteWord(std::string_view name, bool pattern, std::string *out);

// Navigation and listing (klsh_nav.cc)
void KLSH_CD(char **a);
void KLSH_LS(char **a);
void KLSH_LLS(char **a);
void KLSH_MkDir(char **a);
void KLSH_LMkDir(char **a);
void KLSH_Help(char **a);

// Pattern commands (klsh_pattern.cc)
void KLSH_Import(char **a);
void KLSH_Export(char **a);
void KLSH_Delete(char **a);
void KLSH_Import_R(const char *path, const char *pat);
void KLSH_Export_R(const char *path, const char *pat);
void KLSH_Delete_R(const char *path, const char *pat);

// Looking into the image (klsh_inspect.cc)
void KLSH_Check(char **a);
void KLSH_Cat(char **a);
void KLSH_Stat(char **a);
void KLSH_Info(char **a);
// The name shown for a storage method: "stored", "deflated",
// "deflated(64k)", or "unknown".
const char *klsh_MethodName(u16 method);

// Editing the tree: mv, rmdir, compact (klsh_edit.cc)
void KLSH_Move(char **a);
void KLSH_RmDir(char **a);
void KLSH_Compact(char **a);

// Host transfer and time stamps (klsh_transfer.cc)
void KELPO_AddFile(KELPO_Context *ctx, const char *name);
void KELPO_ExtractFile(KELPO_Context *ctx, const char *name);
void KELPO_ExtractFiles(KELPO_Context *ctx, const char *const *ms);
void KELPO_ExtractFiles_R(KELPO_Context *ctx, int pos, const char *path,
                          const char *const *ms);
// KELPO_AddFile with the host file read and prepared ahead (pre; null:
// read here), as the files named on the command line are. True when the
// file was stored.
struct KLSH_PipeItem;
bool KLSH_AddFile(KELPO_Context *ctx, const char *name, KLSH_PipeItem *pre);
u32 KELPO_FromCTime(const time_t *tp);
time_t KELPO_ToCTime(u32 t);
char *KELPO_TimeStr(u32 t);

#endif
