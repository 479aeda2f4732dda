/* The table of built-in fonts, in index order, and the pick of a default. */
#include <tovek/font.h>
#include <tovek/kernel.h>
#include <tovek/string.h>

namespace {

const struct font_desc *const fonts[] = {
	&font_vga_8x8,
	&font_vga_8x16,
};

} // namespace

extern "C" {

const struct font_desc *find_font(const char *name)
{
	for (const struct font_desc *f : fonts) {
		if (!strcmp(f->name, name))
			return f;
	}
	return nullptr;
}

const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h)
{
	const struct font_desc *best = nullptr;
	int best_score = -10000;

	(void)xres;
	for (const struct font_desc *f : fonts) {
		int score = f->pref;

		// Small glyphs for small screens, tall ones for large screens.
		if ((yres < 400) == (f->height <= 8))
			score += 1000;
		// The display can draw glyphs of this size.
		if ((font_w & (1U << (f->width - 1))) && (font_h & (1U << (f->height - 1))))
			score += 1000;
		// Strictly better: the first font wins a tie.
		if (score > best_score) {
			best_score = score;
			best = f;
		}
	}
	return best;
}

} // extern "C"
