// What a feedback report may carry besides its text: up to three pictures
// (picked from files or pasted), each read whole into a data URL, and the
// list of the items the user agreed to send, in the order the cloud expects.
import type { FeedbackScreenshotUpload } from "../../api/cloud";

export const MAX_PICTURES = 3;
// 5 MiB: a larger picture is refused with a notice and not attached.
export const MAX_PICTURE_BYTES = 5 * 1024 * 1024;
// What the file picker offers; a pasted picture may be any image type.
export const PICKER_TYPES = "image/png,image/jpeg,image/webp";
// The diagnostic log sent along: at most this many of its newest lines.
export const LOG_LINES = 250;

export type PictureRefusal = { kind: "tooLarge"; name: string } | { kind: "tooMany" } | { kind: "unreadable" };

// A file as the cloud takes a picture: its own type, else PNG; its name is
// settled when it gets its place (`placePictures`).
export type PictureCandidate = { picture: FeedbackScreenshotUpload } | { tooLarge: string };

export function readPicture(file: Blob & { name?: string }): Promise<PictureCandidate> {
  if (file.size > MAX_PICTURE_BYTES) return Promise.resolve({ tooLarge: file.name ?? "" });
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () =>
      resolve({
        picture: { file_name: file.name ?? "", content_type: file.type || "image/png", data_base64: String(reader.result) },
      });
    reader.onerror = () => reject(reader.error ?? new Error("the picture could not be read"));
    reader.readAsDataURL(file);
  });
}

// The pictures held after the read candidates joined them, as far as the
// limits allow; what was left out is named in `refused`. A picture without a
// name is called after its place, counted from 1.
export function placePictures(
  held: FeedbackScreenshotUpload[],
  candidates: PictureCandidate[],
): { pictures: FeedbackScreenshotUpload[]; refused: PictureRefusal[] } {
  const pictures = [...held];
  const refused: PictureRefusal[] = [];
  for (const c of candidates) {
    if ("tooLarge" in c) {
      refused.push({ kind: "tooLarge", name: c.tooLarge || `screenshot_${pictures.length + 1}.png` });
    } else if (pictures.length >= MAX_PICTURES) {
      if (!refused.some((r) => r.kind === "tooMany")) refused.push({ kind: "tooMany" });
    } else {
      pictures.push({ ...c.picture, file_name: c.picture.file_name || `screenshot_${pictures.length + 1}.png` });
    }
  }
  return { pictures, refused };
}

// The images among pasted clipboard items.
export function pastedImages(items: DataTransferItemList | null | undefined): File[] {
  const files: File[] = [];
  for (const item of Array.from(items ?? [])) {
    if (item.kind !== "file" || !item.type.startsWith("image/")) continue;
    const file = item.getAsFile();
    if (file) files.push(file);
  }
  return files;
}

// Each item only when it is actually sent.
export function consentedFields(sent: {
  systemInfo: boolean;
  diagnosticLog: boolean;
  contactEmail: boolean;
  screenshots: boolean;
}): string[] {
  return [
    ...(sent.systemInfo ? ["system_info"] : []),
    ...(sent.diagnosticLog ? ["diagnostic_log"] : []),
    ...(sent.contactEmail ? ["contact_email"] : []),
    ...(sent.screenshots ? ["screenshots"] : []),
  ];
}
