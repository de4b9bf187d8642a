// The usage summary exactly as the program must print it, byte for byte.
#pragma once

// Holds the expected text as one string that the compiler joins from adjacent literals, so each
// printed line needs its own \n or it runs into the next. Line ends are LF without CR, and the
// closing empty line counts in an exact match. Compare through std::string, since == on two char
// pointers compares addresses.
inline const char* const USAGE =
    "The command line for tarnwick looks like this:\n"
    "\n"
    "    TARNWICK [flags] [config-file-name]\n"
    "\n"
    "The optional flags on the line above may be any of:\n"
    "\n"
    "    /W   -- To override the config file setting and operate in WAIT\n"
    "            mode.\n"
    "    /N   -- To operate in NOWAIT mode.\n"
    "    /S   -- To open files in DOS's \"deny none\" file sharing mode.\n"
    "    /C   -- To open files in DOS's \"compatibility\" mode.  If using\n"
    "            COMPATIBLE mode in the config file, it may also be\n"
    "            necessary to use this command line flag.\n"
    "    /O   -- To force the NoOut mode (don't move *.OUT files).\n"
    "    /Tnn -- To override the config file Task number.  nn is a decimal\n"
    "            number between 0 and 255.\n"
    "    /R   -- Don't rename outbound *.?UTs and *.?LOs.\n"
    "    /H   -- Produces this command line summary.\n"
    "\n";
