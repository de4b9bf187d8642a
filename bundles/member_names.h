// The member names of one bundle being joined: the names already in it and
// a free name of a packet's form for a member whose name is taken, so that
// no bundle holds two members that unpack to one file.
#pragma once

#include <cstdint>
#include <set>
#include <string>

class MemberNames {
public:
    // Adds the name of a member (len bytes at name); false when it was
    // taken already. Names are compared by their last part (behind the
    // last '/' or '\'), letters in either case: that is the file an
    // unpacker on any system makes of them.
    bool add(const unsigned char* name, int32_t len);

    // For a taken name of a packet's form (8 hex digits, ".pkt", in either
    // case) the next free name of that form, same length, path and case;
    // "" for any other name, which cannot change without changing what the
    // receiver makes of the file.
    std::string free_name(const unsigned char* name, int32_t len) const;

private:
    std::set<std::string> taken_;
};
