#pragma once
// Large text buffers. A fresh page costs a fault on its first touch, and on
// this kind of machine that fault is most of what writing a 64 MiB answer
// costs; a buffer this large is asked to be backed by huge pages, one fault
// per 2 MiB.

#include <cstddef>
#include <string>

namespace quorbel {

// Makes s hold at least capacity bytes without a further allocation; a large
// new buffer gets the huge-page advice before anything is written to it.
void reserveLarge(std::string& s, size_t capacity);

}  // namespace quorbel
