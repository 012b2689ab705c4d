// Resource ids of the control panel: its dialog, its controls, its icon and its system-menu
// command. Read by the resource compiler and by the dialog alike.
#pragma once

#define IDD_CONTROL_PANEL 201
#define IDI_APP 128

#define IDC_MISSED_IRS 201
#define IDC_PCIE_LOAD 202
#define IDC_DPC_LATENCY 204
#define IDC_RESET 205
#define IDC_DRIVER_VERSION 209
#define IDC_PLUGIN_VERSION 210
#define IDC_SAMPLE_RATE 211
#define IDC_APPLY 213
#define IDC_DEVICE 214
#define IDC_BUFFER_SIZE 215
#define IDC_CHANNELS 216
#define IDC_FORMAT 217

// The system menu's "Always on top" item.
#define ID_ALWAYS_ON_TOP 0x8001
