/* The built-in console fonts and the choice among them. */
#pragma once

#include <tovek/types.h>

struct font_desc {
	int idx;
	const char *name;
	int width, height;
	const void *data;	// the glyphs, one byte per pixel row
	int pref;		// added to the score that picks a default
};

#define VGA8x8_IDX 0
#define VGA8x16_IDX 1

#define FONT_EXTRA_WORDS 4

/* Glyph data behind FONT_EXTRA_WORDS words; the third holds the data's size in bytes. */
template <size_t N>
struct font_glyphs {
	u32 extra[FONT_EXTRA_WORDS];
	u8 data[N];
};

extern "C" {
extern const struct font_desc font_vga_8x8;
extern const struct font_desc font_vga_8x16;

/* The built-in font of that name, or NULL. */
const struct font_desc *find_font(const char *name);
/*
 * The best built-in font for a screen of xres x yres pixels whose driver
 * can draw glyphs of width w where bit w - 1 of font_w is set (of height
 * h where bit h - 1 of font_h is set).
 */
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);
}
