// The command-line program: chat, one-shot runs and management commands.
#include "entry.h"

int main(int argc, char** argv) {
  return tw::entry::Main(argc, argv);
}
