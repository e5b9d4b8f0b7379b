// A stand-in browser for the launcher tests: writes its argument count, each
// argument on a line of its own (after the program name), and whether its
// standard output is /dev/null, to the file named by $ARGV_RECORDER_OUT.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = std::getenv("ARGV_RECORDER_OUT");
  if (!out) return 3;
  std::FILE* f = std::fopen(out, "w");
  if (!f) return 4;
  struct stat st {}, null {};
  fstat(1, &st);
  stat("/dev/null", &null);
  std::fprintf(f, "%d\n", argc - 1);
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fprintf(f, "stdout-is-devnull=%d\n", st.st_rdev == null.st_rdev ? 1 : 0);
  std::fclose(f);
  const char* code = std::getenv("ARGV_RECORDER_EXIT");
  return code ? std::atoi(code) : 0;
}
