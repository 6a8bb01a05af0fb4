# What both benchmarks share. Sourced.

# ratio A B: A / B to two places (0 when B is 0 or empty).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }

# floors CC DIR: the floor programs, a C hello world built static
# (DIR/hello-static) and dynamic (DIR/hello-dynamic) with the C compiler CC.
floors() {
  printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$2/hello.c"
  "$1" -O2 -static -o "$2/hello-static" "$2/hello.c"
  "$1" -O2 -o "$2/hello-dynamic" "$2/hello.c"
  rm "$2/hello.c"
}

# static_rtcsync BUILD_DIR: builds rtcsync fully static, as every package
# ships it, in BUILD_DIR/bench-static, and prints that folder.
static_rtcsync() {
  local dir=$1/bench-static root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cmake -S "$root" -B "$dir" -DRTCSYNC_STATIC=ON -DRTCSYNC_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" -j"$(nproc)" >/dev/null
  echo "$dir"
}
