#pragma once
// The grid's own message ids (the discovery datagram and the ping between nodes) and the field ids
// of the grid messages, by their registered names (field ids 2022 to 2025 are not used). The camera
// message ids the grid also sends are in qm/camera/cameramessages.h.

#include "qm/core/base.h"

namespace qm {

enum GridMessage : u16 {
    GRIDMSG_NetworkDiscovery = 2000,
    GRIDMSG_NetworkPing = 2001,
};

enum GridField : u16 {
    GRIDFIELD_NetworkTimestamp = 2000,
    GRIDFIELD_NetworkPort = 2001,
    GRIDFIELD_NetworkAddress = 2002,
    GRIDFIELD_NetworkVersion = 2003,
    GRIDFIELD_DateTime = 2004,
    GRIDFIELD_Enable = 2005,
    GRIDFIELD_NodeKey = 2006,
    GRIDFIELD_NodeName = 2007,
    GRIDFIELD_NodeVersion = 2008,
    GRIDFIELD_NodeIsLiveviewConsumer = 2009,
    GRIDFIELD_NodeDateTime = 2010,
    GRIDFIELD_NodeUpTime = 2011,
    GRIDFIELD_TransferData = 2012,
    GRIDFIELD_TransferSize = 2013,
    GRIDFIELD_TransferOffset = 2014,
    GRIDFIELD_NetworkEndpoint = 2015,
    GRIDFIELD_NodeEndpoint = 2016,
    GRIDFIELD_NodeSyncVersion = 2017,
    GRIDFIELD_NodeSyncLocal = 2018,
    GRIDFIELD_BulbTimer = 2019,
    GRIDFIELD_CustomText = 2020,
    GRIDFIELD_NodeInfo = 2021,
    GRIDFIELD_NodeDiskSpace = 2026,
    GRIDFIELD_NodePlatform = 2027,
    GRIDFIELD_NodeSelection = 2028,
    GRIDFIELD_NodeKeys = 2029,
    GRIDFIELD_NetworkMode = 2030,
    GRIDFIELD_NodeNetworkMode = 2031,
    GRIDFIELD_NodeMemoryUsage = 2032,
    GRIDFIELD_DeleteFiles = 2033,
};

} // namespace qm
