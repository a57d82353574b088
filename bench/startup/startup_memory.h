#pragma once

// What an idle process holds in memory: its totals, and its resident
// pages by what they belong to (a library or the program's file, the
// heap, threads' stacks, the allocator's other arenas, other anonymous
// memory), for telling where two programs differ.

#include <sys/types.h>

#include <map>
#include <string>

namespace vandrel::bench {

struct Memory {
  double rssMb = 0, pssMb = 0, anonMb = 0;
  int threads = 0;
};
Memory memoryOf(pid_t pid);

// Resident kilobytes by owner: a mapped file's name, "[heap]", "[stack]",
// "thread stacks", "malloc arenas", "other anonymous", ...
using ResidentByOwner = std::map<std::string, long>;
ResidentByOwner residentByOwner(pid_t pid);

// Adds `sample` to `sum` (for averaging several runs).
void accumulate(ResidentByOwner& sum, const ResidentByOwner& sample);

}  // namespace vandrel::bench
