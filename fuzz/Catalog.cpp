#include "Catalog.h"

const CodeInfo kCodes[] = {
    {"START_STREAMING", IOCTL_START_STREAMING, 0, 0, Record::None, kConfigBlock},
    {"STOP_STREAMING", IOCTL_STOP_STREAMING, 0, 0, Record::None, kConfigBlock},
    {"GET_SETTINGS", IOCTL_GET_SETTINGS, 0, sizeof(SETTINGS_RECORD), Record::None, kWritesNothing},
    {"SET_SETTINGS", IOCTL_SET_SETTINGS, sizeof(SETTINGS_RECORD), 0, Record::Settings, kConfigBlock},
    {"MAP_PLAYBACK_BUFFERS", IOCTL_MAP_PLAYBACK_BUFFERS, 0, sizeof(BUFFER_ADDRESS_TABLE), Record::None, kWritesNothing},
    {"MAP_RECORD_BUFFERS", IOCTL_MAP_RECORD_BUFFERS, 0, sizeof(BUFFER_ADDRESS_TABLE), Record::None, kWritesNothing},
    {"UNMAP_BUFFERS", IOCTL_UNMAP_BUFFERS, 0, 0, Record::None, kWritesNothing},
    {"SET_BANK_EVENTS", IOCTL_SET_BANK_EVENTS, sizeof(BANK_EVENTS_RECORD), 0, Record::BankEvents, kWritesNothing},
    {"NOP_80A", IOCTL_NOP_80A, 0, 0, Record::None, kWritesNothing},
    {"NOP_80B", IOCTL_NOP_80B, 0, 0, Record::None, kWritesNothing},
    {"GET_DEVICE_INFO", IOCTL_GET_DEVICE_INFO, 0, sizeof(DEVICE_INFO_RECORD), Record::None, kWritesNothing},
    {"GET_CHANNEL_TABLE", IOCTL_GET_CHANNEL_TABLE, 0, sizeof(CHANNEL_TABLE_RECORD), Record::None, kWritesNothing},
    {"GET_INTERRUPT_STATISTICS", IOCTL_GET_INTERRUPT_STATISTICS, 0, sizeof(INTERRUPT_STATISTICS_RECORD), Record::None,
     kWritesNothing},
    {"NOP_812", IOCTL_NOP_812, 0, 0, Record::None, kWritesNothing},
    {"OPEN_CONNECTION", IOCTL_OPEN_CONNECTION, 0, sizeof(USHORT), Record::None, kMailboxWindow},
    {"CLOSE_CONNECTION", IOCTL_CLOSE_CONNECTION, 0, 0, Record::None, kMailboxWindow},
    {"READ_MESSAGES", IOCTL_READ_MESSAGES, 0, sizeof(MESSAGE_BATCH_RECORD), Record::None, kWritesNothing},
    {"SEND_MESSAGE", IOCTL_SEND_MESSAGE, sizeof(MESSAGE_RECORD), 0, Record::Message, kMailboxWindow},
    {"WAIT_MESSAGES", IOCTL_WAIT_MESSAGES, 0, sizeof(MESSAGE_BATCH_RECORD), Record::None, kWritesNothing},
    {"GET_CURRENT_BANK", IOCTL_GET_CURRENT_BANK, 0, sizeof(UCHAR), Record::None, kWritesNothing},
    {"GET_DRIVER_VERSION", IOCTL_GET_DRIVER_VERSION, 0, sizeof(VERSION_RECORD), Record::None, kWritesNothing},
    {"SET_MESSAGE_RECEIVE", IOCTL_SET_MESSAGE_RECEIVE, sizeof(RECEIVE_FLAG_RECORD), 0, Record::ReceiveFlag,
     kWritesNothing},
    {"READ_REGISTER", IOCTL_READ_REGISTER, sizeof(REGISTER_READ_RECORD), sizeof(ULONG), Record::RegisterRead,
     kWritesNothing},
};

const size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

const CodeInfo *FindCode(ULONG code)
{
    for (const CodeInfo &info : kCodes) {
        if (info.code == code) {
            return &info;
        }
    }
    return nullptr;
}

bool IsCallerContextCode(ULONG code)
{
    return code == IOCTL_MAP_PLAYBACK_BUFFERS || code == IOCTL_MAP_RECORD_BUFFERS || code == IOCTL_UNMAP_BUFFERS ||
           code == IOCTL_SET_BANK_EVENTS;
}
