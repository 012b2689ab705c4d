// The device's register map: three memory regions, offsets in bytes. The driver programs the
// device through these; clients read the load and latency registers with IOCTL_READ_REGISTER.
#pragma once

// Region 0: configuration, mailbox, channel descriptors, information text.
#define KRM_REGION_CONFIG 0
#define KRM_CFG_CONTROL 0x00       // bits 0-2: stream enable
#define KRM_CFG_SAMPLE_RATE 0x04   // bits 0-3: RateCode
#define KRM_CFG_BUFFER_SIZE 0x08   // bits 0-3: frames per half-buffer = 2 << code
#define KRM_CFG_WORD3 0x0C         // bits 0-2 cleared at power-up
#define KRM_CFG_SAMPLE_FORMAT 0x10 // bit 0: float samples
#define KRM_CFG_WORD5 0x14         // bit 0 cleared at power-up, must be clear for settings
#define KRM_CFG_CHANNEL_COUNT 0x18 // bits 0-3: channels = 2 << code
#define KRM_CFG_WORD7 0x1C
#define KRM_CFG_BLOCK_SIZE 32   // the eight words above, moved as one block
#define KRM_MBOX_TX_SPACE 0x40  // bits 0-9: free words in the inbound FIFO
#define KRM_MBOX_RX_STATUS 0x44 // bits 0-9 pending, 10-15 tag, 16-25 length in words
#define KRM_PCIE_LOAD 0x78      // bits 0-15: microseconds per 16-frame period
#define KRM_INPUT_LATENCY 0xC0  // extra input latency, samples
#define KRM_OUTPUT_LATENCY 0xC4 // extra output latency, samples
#define KRM_INTERFACE_VERSION 0xFC
#define KRM_MBOX_DATA 0x800 // 2 KB message window
#define KRM_MBOX_DATA_SIZE 0x800
#define KRM_PLAYBACK_DESC 0x1000   // + 4 * channel
#define KRM_RECORD_DESC 0x1800     // + 4 * channel
#define KRM_DESC_CHANNEL_SHIFT 18  // descriptor bits 18-25: the channel
#define KRM_DESC_RECORD 0x04000000 // descriptor bit 26: record direction
#define KRM_INFO_LENGTH 0x2000     // 16 bits
#define KRM_INFO_TEXT 0x2002

#define KRM_CFG_CONTROL_STREAM_ENABLE 0x7
#define KRM_PCIE_LOAD_MASK 0xFFFF

// Region 1: channel base-address table.
#define KRM_REGION_BASE 1
#define KRM_BAR1_REG_50 0x50              // bit 3 set at power-up
#define KRM_PLAYBACK_BASE 0x1000          // + 8 * channel: low word, high word
#define KRM_RECORD_BASE 0x1800            // + 8 * channel
#define KRM_ADDRESS_MASK_PROBE 0xFFFFFFFC // written to entry 0's low word; reads back the mask

// Region 2: bank counter and power-up registers.
#define KRM_REGION_PIO 2
#define KRM_PIO_REG_08 0x08
#define KRM_PIO_REG_18 0x18
#define KRM_PIOBANK_ADDR 0x20 // 8-bit bank counter

// PCI configuration space.
#define KRM_PCI_COMMAND 0x04
#define KRM_PCI_COMMAND_POWER_UP 0x406 // memory space, bus master, interrupt disable
#define KRM_PCI_MSI_CONTROL 0x50
#define KRM_PCI_MSI_ENABLE 0x00010000
#define KRM_PCI_CONFIG_SPACE_SIZE 256
