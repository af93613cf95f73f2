// Decoding of the user command texts (Base64 with a forgiving alphabet).
#pragma once

extern const char g_alphabet[65];

void Decode(const char *text, unsigned char *block);
