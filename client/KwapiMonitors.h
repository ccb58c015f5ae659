#pragma once

// The text splitting of the geometry functions.

#include <string>
#include <vector>

#include "Kwapi.h"

// Appends the tokens of text between any of the delimiter characters; without
// keepEmpty, runs of delimiters count as one and empty tokens are skipped.
void Tokenise(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              bool keepEmpty);
