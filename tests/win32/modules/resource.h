// The test module's resource ids, shared by its resource script and its code.
#pragma once

#define IDR_TEST_MODULE 106
#define IDI_TEST 128
#define IDD_TEST 201
#define IDC_TEST_LABEL 1001
#define IDC_TEST_BUTTON 1002
