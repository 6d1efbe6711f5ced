// What the server serves, said at start and after every reload.
#pragma once
#include <cstdint>

namespace qm {

// Prints one "::" line naming the root, then one for each virtual directory
// (its name and the folder it serves), each followed by a "!!" line when the
// calling thread cannot list and enter that folder. Call it from a thread
// that has lowered its rights as the serving threads have (the listener
// after the lowering, or the reload thread): the check then answers for the
// account that serves the files. Reads vdirs: the caller is the thread that
// replaces them, or runs while no other thread does.
void report_served_folders();
// The same, with the line of the .ini file before each "!!" line's text
// ("!! line 3: root ..."): root_line for the root, vdir_lines[i] for entry
// i of vdirs (null, or 0 in it: no line). The number of "!!" lines.
uint32_t report_served_folders(uint32_t root_line, const uint32_t* vdir_lines);

}  // namespace qm
