#pragma once
// The PTP codes the test camera answers and sends, named as the PTP standard names them, so that a
// fixture reads like the table it comes from.

#include "qm/core/base.h"

namespace qm::test::ptp {

// Operations.
enum : u16 {
    OP_GetDeviceInfo = 0x1001,
    OP_OpenSession = 0x1002,
    OP_CloseSession = 0x1003,
    OP_GetStorageIDs = 0x1004,
    OP_GetStorageInfo = 0x1005,
    OP_GetObjectHandles = 0x1007,
    OP_GetObjectInfo = 0x1008,
    OP_GetObject = 0x1009,
    OP_DeleteObject = 0x100B,
    OP_InitiateCapture = 0x100E,
    OP_FormatStore = 0x100F,
    OP_GetDevicePropDesc = 0x1014,
    OP_GetDevicePropValue = 0x1015,
    OP_SetDevicePropValue = 0x1016,
    OP_GetPartialObject = 0x101B,
    OP_GetObjectPropsSupported = 0x9801,
    OP_GetObjectPropValue = 0x9803,
};

// Responses.
enum : u16 {
    RC_TriggerLatchCancelled = 0x0001, // the program's own: a latched command was not sent
    RC_OK = 0x2001,
    RC_GeneralError = 0x2002,
    RC_SessionNotOpen = 0x2003,
    RC_InvalidTransactionID = 0x2004,
    RC_OperationNotSupported = 0x2005,
    RC_IncompleteTransfer = 0x2007,
    RC_InvalidStorageID = 0x2008,
    RC_InvalidObjectHandle = 0x2009,
    RC_DevicePropNotSupported = 0x200A,
    RC_StoreFull = 0x200C,
    RC_ObjectWriteProtected = 0x200D,
    RC_StoreReadOnly = 0x200E,
    RC_AccessDenied = 0x200F,
    RC_PartialDeletion = 0x2012,
    RC_StoreNotAvailable = 0x2013,
    RC_DeviceBusy = 0x2019,
    RC_InvalidParentObject = 0x201A,
    RC_InvalidDevicePropFormat = 0x201B,
    RC_InvalidDevicePropValue = 0x201C,
    RC_InvalidParameter = 0x201D,
    RC_SessionAlreadyOpen = 0x201E,
    RC_ObjectPropNotSupported = 0xA80A,
};

// Object properties.
enum : u16 {
    OBJPROP_PersistentUniqueObjectId = 0xDC41,
};

// Events.
enum : u16 {
    EV_ObjectAdded = 0x4002,
    EV_ObjectRemoved = 0x4003,
    EV_StoreAdded = 0x4004,
    EV_StoreRemoved = 0x4005,
    EV_DevicePropChanged = 0x4006,
    EV_DeviceInfoChanged = 0x4008,
    EV_StorageInfoChanged = 0x400C,
    EV_CaptureComplete = 0x400D,
};

// Object formats.
enum : u16 {
    FMT_Undefined = 0x3000,
    FMT_Association = 0x3001,
    FMT_MOV = 0x300D,
    FMT_EXIF_JPEG = 0x3801,
    FMT_PNG = 0x380B,
    FMT_TIFF = 0x380D,
};

// Storage types, file system types and access capabilities of a StorageInfo.
enum : u16 {
    STORAGE_FixedRAM = 3,
    STORAGE_RemovableRAM = 4,
    FILESYSTEM_GenericHierarchical = 2,
    ACCESS_ReadWrite = 0,
    ACCESS_ReadOnly = 1,
    ACCESS_ReadOnlyWithDeletion = 2,
};

} // namespace qm::test::ptp
