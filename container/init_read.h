// Numbers and small files, read through the caller's fixed buffers: init's
// command line, the cgroup's files and the kernel's list of its children.
#pragma once

#include <stddef.h>

// A whole decimal number from low to high, or -1.
long number(const char *text, long low, long high);

// Reads a small file whole into buffer, NUL-terminated; false when it cannot.
bool read_small_file(const char *path, char *buffer, size_t size);
