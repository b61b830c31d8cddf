// A program built against the installed library: it makes an image, writes
// a file into it, and reads the file back after opening the image again.
#include <kelpo/kelpo.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2 || KELPO_Init() < 0) return 2;
  const char *image = argv[1];
  std::string data;
  for (int i = 0; i < 5000; i++) data += "line " + std::to_string(i % 97) + "\n";
  if (KELPO_CreateImage(image) < 0) return 3;
  KELPO_Context *ctx = KELPO_OpenImage(image);
  if (!ctx) return 4;
  KELPO_FILE *f = KELPO_OpenFile(ctx, "docs/notes.txt", "wb");
  if (!f || KELPO_Write(f, data.data(), static_cast<int>(data.size())) !=
                static_cast<int>(data.size()))
    return 5;
  if (KELPO_Close(f) < 0 || KELPO_CloseImage(ctx) < 0) return 6;

  ctx = KELPO_OpenImage(image);
  if (!ctx) return 7;
  f = KELPO_OpenFile(ctx, "docs/notes.txt", "rb");
  if (!f) return 8;
  std::string back(data.size() + 1, '\0');
  int got = KELPO_Read(f, back.data(), static_cast<int>(back.size()));
  KELPO_Close(f);
  KELPO_CloseImage(ctx);
  if (got != static_cast<int>(data.size()) ||
      std::memcmp(back.data(), data.data(), data.size()) != 0)
    return 9;
  std::printf("consumer: %d bytes read back\n", got);
  return 0;
}
