// The storage node's entry point.
#include "cmd/storage/node_main.h"

int main(int argc, char** argv) {
  return bx::RunStorageNode(argc, argv);
}
