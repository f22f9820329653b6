/*
 * Tells SDL the entry point is ready, then runs SDL_main.
 */
#include "apps/strider/model_app.h"

#include <SDL.h>

int main(int argc, char** argv) {
    SDL_SetMainReady();
    return SDL_main(argc, argv);
}
