/*
 * Builds the node's parameter list with one macro call per parameter, each giving a name and a
 * default; the two enumerations also pass a table of labels.
 */
#include "plugin/parameters.h"

namespace orvend {
namespace {

// Enumeration lists: the stored value is the index into these.
const char* kUpscalers[] = {"none", "latent2x", "RealESRGAN", nullptr};
// The null ends the list. Inserting an entry midway shifts the later values: 2 means "jpeg" here.
const char* kExtensions[] = {"png", "tga", "jpeg", "tiff", "sgi", nullptr};

}  // namespace

// The AiParameter macros expand to calls that use a variable named params, so this argument must
// keep its name.
void declare_parameters(AtList* params) {
  // Upscaling.
  AiParameterEnum("upscaler", 0, kUpscalers);
  AiParameterInt("upscaleInferenceSteps", 50);
  AiParameterInt("upscaleSeed", 0);
  AiParameterStr("latentUpscalerModelId", AtString("stabilityai/sd-x2-latent-upscaler"));
  AiParameterStr("ESRGanModelId", AtString("RealESRGAN_x2plus"));
  // Style transfer.
  AiParameterBool("useStyleTransfer", false);
  AiParameterStr("styleTransferModelId", AtString("vgg_conv"));
  AiParameterStr("styleImage", AtString(""));
  AiParameterInt("styleTransferIterations", 500);
  AiParameterInt("styleTransferUpscaleIter", 200);
  AiParameterInt("styleTransferMaxImageSize", 1024);
  // What to save.
  AiParameterEnum("extension", 0, kExtensions);
  AiParameterBool("saveOutputImage", false);
  AiParameterBool("saveLatents", false);
  AiParameterBool("savePasses", false);
  AiParameterBool("saveSettings", false);
}

}  // namespace orvend
