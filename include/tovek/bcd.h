/* Binary-coded decimal, as real-time clocks keep their fields. */
#pragma once

extern "C" {
/* The value of the two BCD digits in the low byte of val. */
unsigned int _bcd2bin(unsigned char val);
/* val (below 100) as two BCD digits. */
unsigned char _bin2bcd(unsigned int val);
}
