// Appending a source packet behind the node's destination packet.
#pragma once

// -1 when the source is in the destination, 0 on failure (source stays).
int append_packet(const char* file_name, const char* dest_dir);
