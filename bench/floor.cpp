// Does nothing but wait, linked to the same shared libraries as the server:
// its resident memory is what loading those libraries costs, the floor
// under the server's own, and the time until it writes its line is the
// floor under the server's start-up (`bench_startup` measures both).
#include <unistd.h>

int main() {
  (void)!write(STDOUT_FILENO, "\n", 1);
  pause();
}
