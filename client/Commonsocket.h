#pragma once

#include <map>
#include <string>

class ACE_INET_Addr;

// Cache of reverse lookups: address text to host name.
extern std::map<std::string, std::string> ip2name;

std::string CommonSocket_GetHostName(ACE_INET_Addr& address);
void ResetTransactionIdleCountCallback(const int&);
