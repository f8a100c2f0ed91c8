// Does nothing but wait, linked to the same shared libraries as the server:
// its resident memory is what loading those libraries costs, the floor
// under the server's own (`bench_startup` measures both).
#include <unistd.h>

int main() { pause(); }
