#pragma once

// Help, language and morph-file location: the functions underneath
// KWApiLocateMorphFile and KWApiGetHelpFileName (Kwapi.h). A name pattern may
// hold the token "[LANG]", of which only the first is replaced.

#include "KwapiString.h"

// The result of KWApiLocateMorphFile: the first candidate that exists,
// empty when none does.
String LocateMorphFile(const String& pattern);
// result = LocateMorphFile(base + "-" + language + "." + extension); 1 when found.
int TestHelpFileName(const String& base, const String& language, const String& extension,
                     String& result);
// 1 when path is a regular file that can be opened for reading.
int FileExists(const String& path);
// Reads a text value of the registry image /opt/kwvirplx/kwvirp.reg (one tree
// whatever the hive) into the buffer of size bytes; 1 when it could.
int ReadRegistry(unsigned long hive, const char* key, const char* name, char* buffer, int size);
// Replaces the first occurrence of token (bytes, case-sensitive); 0 and text
// unchanged when there is none.
int ReplaceToken(String& text, const String& token, const String& replacement);
// Replaces the first occurrence until none is left; refuses (text unchanged)
// an empty token, a replacement holding the token, and a text that would grow
// past 32,766 characters (or its own length, when longer). Returns 0.
int ReplaceTokens(String& text, const String& token, const String& replacement);
// The upper-cased eight-plus-three form of a file name; names ending in ".QM"
// are only upper-cased.
void ShortenFileName(String& name);
