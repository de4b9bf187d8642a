// Configuration statements: one line of the configuration file at a time.
#pragma once

// Recognises and carries out one statement; the line is changed in place.
void apply_statement(char* line);

// Normalises a directory in place (upper case, "\", one final "\") and checks
// that it exists as a directory; false after a logged message, or without one
// when the path leaves no room for its final "\" (the statement reports it).
bool check_directory(char* path);
