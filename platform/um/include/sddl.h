// Security descriptors from their string form (SDDL). The simulated machine keeps a discretionary ACL
// of the form "D:P(A;flags;rights;;;SID)..." with the trustees SY (LocalSystem, the services' account),
// BA (Administrators) and WD (Everyone), and applies it to the folders and files it creates as the
// owner, group and other permissions of the state folder.
#pragma once

#include "windows.h"

typedef PVOID PSECURITY_DESCRIPTOR;
#define SDDL_REVISION_1 1

// The descriptor is freed with LocalFree. False with ERROR_INVALID_PARAMETER for text it cannot read.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR stringSecurityDescriptor, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* securityDescriptor,
                                                          PULONG securityDescriptorSize);
