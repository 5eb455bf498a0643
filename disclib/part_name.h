// A grab's temporary file beside its target, TARGET.part-XXXXXX: the grab writes it and renames
// it over the target once complete; those who check a target beforehand (can the grab write
// there?) create and remove the very same kind of name.
#pragma once

#include <string>

namespace disclib {

// Creates a new TARGET.part-XXXXXX for reading and writing, as any new file is made: mode 0666
// less the umask (and a default ACL), where mkostemp would make it private. The file is locked
// (flock) for as long as the descriptor is open: that is how a file still being written is told
// from one a killed grab left. The descriptor, or -1 with errno set; `name` is the file's name.
int CreatePartFile(const std::string& target, std::string& name);

// Removes the TARGET.part-XXXXXX files beside `target` that nobody holds locked: those a grab
// that was killed left behind. Files of a grab still running are left alone.
void RemoveStalePartFiles(const std::string& target);

}  // namespace disclib
