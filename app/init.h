// Start-up: every global resource built in one fixed order.
#pragma once

int init_cpe();
