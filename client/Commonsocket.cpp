/*
 * Reverse-resolves an address once per address text and keeps each result in ip2name, including an
 * empty name for a failed lookup, so later calls skip the resolver.
 */
#include "Commonsocket.h"

#include <ace/INET_Addr.h>

#include <netdb.h>

std::map<std::string, std::string> ip2name;

std::string CommonSocket_GetHostName(ACE_INET_Addr& address)
{
    char text[INET6_ADDRSTRLEN + 8] = {};
    address.addr_to_string(text, sizeof text, 1);
    auto cached = ip2name.find(text);
    if (cached != ip2name.end())
        return cached->second;
    char name[NI_MAXHOST] = {};
    std::string host = address.get_host_name(name, sizeof name) == 0 ? name : "";
    ip2name[text] = host;
    return host;
}

void ResetTransactionIdleCountCallback(const int&) {}
