// The registry's platform calls. Each runs at PASSIVE_LEVEL only (a call at
// a higher level is a verifier finding naming the call) and works on the
// calling machine's registry, with key handles from its handle table.
//
// Answers shared by all of them:
//  - a null handle or one that is not open: STATUS_INVALID_HANDLE; a handle
//    to something other than a key: STATUS_OBJECT_TYPE_MISMATCH;
//  - a key deleted while the handle was open: STATUS_KEY_DELETED;
//  - a null pointer the call needs (KeyHandle, ObjectAttributes,
//    ResultLength): STATUS_INVALID_PARAMETER; a null buffer with a non-zero
//    length, where the platform itself would fault writing or reading it:
//    STATUS_ACCESS_VIOLATION;
//  - a name whose byte length is odd or exceeds its MaximumLength:
//    STATUS_OBJECT_NAME_INVALID for key names, STATUS_INVALID_PARAMETER for
//    value names; a null value name is the default value "".
//
// The query calls answer buffer sizes as the platform does: a buffer smaller
// than the record's fixed part gets STATUS_BUFFER_TOO_SMALL and nothing
// written; one that holds the fixed part but not everything gets
// STATUS_BUFFER_OVERFLOW with as much of the record as fits; ResultLength is
// always the full size. Keys keep no class and no write time: ClassLength
// and LastWriteTime are 0.
#pragma once

#include "platform/core/ntstatus.h"
#include "platform/kernel/object_attributes.h"
#include "platform/kernel/registry_types.h"

// Creates the last component of the name only (a missing intermediate key
// is STATUS_OBJECT_NAME_NOT_FOUND) or opens it when it exists; Disposition
// (optional) says which. TitleIndex, Class and DesiredAccess are ignored.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);

// KeyValueBasicInformation, KeyValueFullInformation or
// KeyValuePartialInformation; other classes are STATUS_INVALID_PARAMETER.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
// Values in the order they were first set; STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// The handle stays open (and must still be closed); a key with subkeys is
// STATUS_CANNOT_DELETE.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);

// KeyBasicInformation, KeyNodeInformation, KeyFullInformation or
// KeyNameInformation (the full object name).
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength);
// Subkeys in case-insensitive name order; KeyBasicInformation,
// KeyNodeInformation or KeyFullInformation; STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
// Nothing to flush: the registry is saved as a whole by its owner.
NTSTATUS ZwFlushKey(HANDLE KeyHandle);
