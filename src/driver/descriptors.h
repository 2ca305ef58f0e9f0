// Standard descriptors that the caller left closed.
#pragma once

namespace pagelinks {

// Holds each closed standard descriptor (0, 1, 2) open on /dev/null, so that no socket
// or file the program opens can take its number. Called first of all, before anything
// opens a descriptor.
void occupyClosedStandardDescriptors() noexcept;

}  // namespace pagelinks
